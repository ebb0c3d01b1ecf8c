#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/net/listener.h"
#include "platform/net/socket.h"

namespace brindlow::net {

namespace {

constexpr const char* kListenAddress = "127.0.0.1:0";

Error listenError(const char* syscall, int err) {
  return Error(std::string("listen tcp ") + kListenAddress + ": " + syscall + ": " + errnoText(err), err);
}

// Accept waits in poll() on the socket and a wake-up pipe: closing a socket
// does not wake a blocked accept() on every system.
class TcpListener : public Listener {
 public:
  TcpListener(int fd, int wakeRead, int wakeWrite, std::string address)
      : fd_(fd), wakeRead_(wakeRead), wakeWrite_(wakeWrite), address_(std::move(address)) {}
  ~TcpListener() override {
    close();
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }

  Result<std::unique_ptr<ServerConn>> accept() override {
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
        if (err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) continue;
        return Error("accept tcp " + address_ + ": " + errnoText(err), err);
      }
      ::fcntl(c, F_SETFD, FD_CLOEXEC);
      int flags = ::fcntl(c, F_GETFL);
      if (flags >= 0) ::fcntl(c, F_SETFL, flags & ~O_NONBLOCK);
      setNoDelayAndKeepAlive(c, 15, 15, 9);
      return makeTcpConn(c);
    }
  }

  std::string address() const override { return address_; }

  void close() override {
    std::lock_guard lock(closeMu_);
    if (closed_.exchange(true)) return;
    char b = 1;
    [[maybe_unused]] ssize_t w = ::write(wakeWrite_, &b, 1);
    ::close(fd_);
  }

 private:
  int fd_;
  int wakeRead_;
  int wakeWrite_;
  std::string address_;
  std::atomic<bool> closed_{false};
  std::mutex closeMu_;
};

}  // namespace

Result<std::unique_ptr<Listener>> listenTcp() {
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
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) {
    int err = errno;
    ::close(fd);
    return listenError("pipe", err);
  }
  ::fcntl(pipeFds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(pipeFds[1], F_SETFD, FD_CLOEXEC);
  std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  return std::unique_ptr<Listener>(std::make_unique<TcpListener>(fd, pipeFds[0], pipeFds[1], address));
}

}  // namespace brindlow::net
