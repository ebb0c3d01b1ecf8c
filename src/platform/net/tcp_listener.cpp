#include "platform/net/tcp_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net/socket.h"

namespace brindlow::net {

namespace {

constexpr const char* kListenAddress = "127.0.0.1:0";

// Keep-alive of accepted connections: first probe after 15 s without
// traffic, then every 15 s, given up after 9 probes.
constexpr int kKeepAliveIdle = 15;
constexpr int kKeepAliveInterval = 15;
constexpr int kKeepAliveCount = 9;

Error listenError(const char* syscall, int err) {
  return Error(std::string("listen tcp ") + kListenAddress + ": " + syscall + ": " + errnoText(err), err);
}

}  // namespace

TcpListener::TcpListener(int fd, int wakeRead, int wakeWrite, std::string address)
    : fd_(fd), wakeRead_(wakeRead), wakeWrite_(wakeWrite), address_(std::move(address)) {}

TcpListener::~TcpListener() {
  close();
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

// Accept waits in poll() on the socket and a wake-up pipe: closing a socket
// does not wake a blocked accept() on every system. Not a Waker with waitFd:
// this pipe is made at open, so failing to make it is a start-up error rather
// than a wait that falls back to polling in slices, and a poll failure is
// the accept's own error.
Result<int> TcpListener::acceptSocket() {
  for (;;) {
    if (closed_.load()) return Error("accept tcp " + address_ + ": use of closed network connection", EBADF);
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error("accept tcp " + address_ + ": " + errnoText(errno), errno);
    }
    if (closed_.load() || (fds[1].revents & POLLIN)) continue;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EINTR) continue;
      return Error("accept tcp " + address_ + ": " + errnoText(err), err);
    }
    ::fcntl(c, F_SETFD, FD_CLOEXEC);
    int flags = ::fcntl(c, F_GETFL);
    if (flags >= 0) ::fcntl(c, F_SETFL, flags & ~O_NONBLOCK);
    setNoDelayAndKeepAlive(c, kKeepAliveIdle, kKeepAliveInterval, kKeepAliveCount);
    return c;
  }
}

Result<std::unique_ptr<ServerConn>> TcpListener::accept() {
  auto fd = acceptSocket();
  if (!fd.ok()) return fd.error();
  return makeTcpConn(fd.value());
}

void TcpListener::close() {
  std::lock_guard lock(closeMu_);
  if (closed_.exchange(true)) return;
  char b = 1;
  [[maybe_unused]] ssize_t w = ::write(wakeWrite_, &b, 1);
  ::close(fd_);
}

Result<std::unique_ptr<TcpListener>> TcpListener::open() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return listenError("socket", errno);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return listenError("bind", err);
  }
  if (::listen(fd, listenBacklog()) != 0) {
    int err = errno;
    ::close(fd);
    return listenError("listen", err);
  }
  // Non-blocking so a connection that vanishes between poll and accept
  // cannot block the accept loop.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return listenError("getsockname", err);
  }
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) {
    int err = errno;
    ::close(fd);
    return listenError("pipe", err);
  }
  ::fcntl(pipeFds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(pipeFds[1], F_SETFD, FD_CLOEXEC);
  std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  return std::unique_ptr<TcpListener>(new TcpListener(fd, pipeFds[0], pipeFds[1], address));
}

Result<std::unique_ptr<Listener>> listenTcp() {
  auto listener = TcpListener::open();
  if (!listener.ok()) return listener.error();
  return std::unique_ptr<Listener>(std::move(listener.value()));
}

}  // namespace brindlow::net
