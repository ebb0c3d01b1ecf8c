/*
 * Lets a task blocked on one socket be interrupted. wake() sets an atomic flag and, once fd() has
 * made a non-blocking pipe, writes a byte to it. waitFd polls the socket together with the pipe's
 * read end, and rechecks the flag and the deadline on every pass.
 */
#include "platform/net/waker.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace brindlow::net {

int Waker::fd() const {
  std::lock_guard lock(mu_);
  if (made_) return readFd_;
  // made_ is set before the attempt, so a failed pipe is never tried again and every later call
  // returns -1.
  made_ = true;
  int fds[2];
#ifdef __linux__
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
#else
  if (::pipe(fds) != 0) return -1;
  for (int fd : fds) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
#endif
  readFd_ = fds[0];
  writeFd_ = fds[1];
  return readFd_;
}

Waker::~Waker() {
  if (readFd_ >= 0) ::close(readFd_);
  if (writeFd_ >= 0) ::close(writeFd_);
}

void Waker::wake() {
  // The flag is set before taking the lock, so a waiter that checks woken() after fd() still sees
  // a wake that came before the pipe existed.
  woken_.store(true, std::memory_order_release);
  std::lock_guard lock(mu_);
  if (writeFd_ < 0) return;
  char b = 1;
  // The byte is never read back, so the read end stays readable and every later poll reports the
  // wake.
  [[maybe_unused]] ssize_t n = ::write(writeFd_, &b, 1);
}

int64_t steadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

WaitResult waitFd(int fd, short events, int64_t deadlineMs, const Waker* waker) {
  if (waker) {
    // Often ready already: then the waker needs no pipe.
    if (waker->woken()) return WaitResult::Woken;
    if (deadlineMs > 0 && deadlineMs - steadyNowMs() <= 0) return WaitResult::TimedOut;
    pollfd now{fd, events, 0};
    if (::poll(&now, 1, 0) > 0) return WaitResult::Ready;
  }
  int wakeFd = waker ? waker->fd() : -1;
  for (;;) {
    if (waker && waker->woken()) return WaitResult::Woken;
    int timeout = -1;
    if (deadlineMs > 0) {
      int64_t left = deadlineMs - steadyNowMs();
      if (left <= 0) return WaitResult::TimedOut;
      // poll takes an int timeout, so longer waits are cut into slices: 2,500,000 ms left polls
      // for 1,000,000 ms, then the loop recomputes.
      timeout = left > 1000000 ? 1000000 : static_cast<int>(left);
    }
    // Without a pipe a waker cannot interrupt poll: look again every 50 ms.
    if (waker && wakeFd < 0 && (timeout < 0 || timeout > 50)) timeout = 50;
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    int r = ::poll(fds, wakeFd >= 0 ? 2 : 1, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return WaitResult::Failed;
    }
    // A wake wins over a socket that is ready in the same pass.
    if (wakeFd >= 0 && (fds[1].revents & POLLIN)) return WaitResult::Woken;
    if (fds[0].revents != 0) return WaitResult::Ready;
  }
}

}  // namespace brindlow::net
