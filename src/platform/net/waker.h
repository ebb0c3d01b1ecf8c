#pragma once
// A self-pipe that wakes a task blocked in poll(): how dialling and TLS
// handshakes notice a cancellation while they wait on a socket. waitFd is
// the one wait on a single socket, with or without a waker.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace brindlow::net {

// The pipe is made by the first fd(): most waits never block (a dial on
// loopback is done at once), and they need no descriptors at all.
class Waker {
 public:
  Waker() = default;
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // The descriptor to add to a poll() set (POLLIN); -1 when no pipe could
  // be made, in which case waiting falls back to short poll slices. Check
  // woken() after taking it: a wake before the pipe existed wrote nothing.
  int fd() const;
  void wake();
  bool woken() const { return woken_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> woken_{false};
  mutable std::mutex mu_;  // the pipe's making and the wake's write
  mutable bool made_ = false;
  mutable int readFd_ = -1;
  mutable int writeFd_ = -1;
};

// Waits until fd is ready for events (an error or hang-up counts), the
// deadline (steady clock, ms since its epoch; 0: none) passes, or the waker
// (may be null) fires. Failed: poll itself failed, errno says why.
enum class WaitResult { Ready, TimedOut, Woken, Failed };
WaitResult waitFd(int fd, short events, int64_t deadlineMs, const Waker* waker);

// Milliseconds on the steady clock, for deadlines.
int64_t steadyNowMs();

}  // namespace brindlow::net
