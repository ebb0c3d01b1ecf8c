/*
 * Socket helpers and the plain TCP connection. setNoDelayAndKeepAlive tunes a socket, peerAddress
 * formats its remote end, and listenBacklog reads the system's listen queue maximum. makeTcpConn
 * wraps a connected descriptor in a TcpConn, which owns it; the one-argument form looks the peer
 * up with peerAddress first. A TcpConn's close() may run on one task while others read or write,
 * and its atomic closed flag decides which error those calls report.
 */
#include "platform/net/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#ifdef __APPLE__
#include <sys/sysctl.h>
#endif

namespace brindlow::net {

void setNoDelayAndKeepAlive(int fd, int idleSeconds, int intervalSeconds, int count) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
#ifdef __APPLE__
  // On macOS the idle-time option is named TCP_KEEPALIVE, and SO_NOSIGPIPE stands in for
  // MSG_NOSIGNAL, which socket.h defines as 0 there.
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idleSeconds, sizeof idleSeconds);
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#else
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
#endif
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

std::string peerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // When getpeername fails, the result is an empty string rather than an error.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "";
}

int listenBacklog() {
  long value = 0;
#ifdef __APPLE__
  int v = 0;
  size_t size = sizeof v;
  if (sysctlbyname("kern.ipc.somaxconn", &v, &size, nullptr, 0) == 0) value = v;
#else
  std::ifstream in("/proc/sys/net/core/somaxconn");
  if (!(in >> value)) value = 0;
#endif
  // For example, an unreadable value or 0 gives 128, 100000 is clamped to 65535, and 4096 is
  // returned as it is.
  if (value <= 0) return 128;
  if (value > 65535) return 65535;
  return static_cast<int>(value);
}

namespace {

// Safe to close from any task while others read or write: close() marks the
// connection closed and shuts the socket down, which wakes every task that
// waits in it; their calls, and every later one, fail with "use of closed
// network connection". The descriptor is released only by the destructor,
// when no call can be inside it any more, so its number cannot be handed out
// again while another task still uses it.
class TcpConn : public ServerConn {
 public:
  TcpConn(int fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {}
  ~TcpConn() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<size_t> read(void* buf, size_t len) override {
    for (;;) {
      if (closed_.load()) return closedError("read");
      ssize_t n = ::recv(fd_, buf, len, 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n < 0 && errno == EINTR) continue;
      int err = errno;
      // The flag is checked again after the failure because a close() on another task shuts the
      // socket down, and the reader must then see the closed error rather than end-of-stream or an
      // errno.
      if (closed_.load()) return closedError("read");
      if (n == 0) return size_t{0};
      return fail("read", err);
    }
  }

  Result<void> writeAll(const void* buf, size_t len) override {
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
      if (closed_.load()) return closedError("write");
      // send may write only part of the buffer, so the loop advances by n until all of it is sent.
      // MSG_NOSIGNAL turns a broken connection into an EPIPE error instead of a signal.
      ssize_t n = ::send(fd_, p, len, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        if (closed_.load()) return closedError("write");
        return fail("write", err);
      }
      p += n;
      len -= static_cast<size_t>(n);
    }
    return {};
  }

  void closeWrite() override {
    if (!closed_.load()) ::shutdown(fd_, SHUT_WR);
  }
  // Unlike close(), this leaves the closed flag unset, so later calls report end-of-stream or
  // their own errno rather than the closed error.
  void interrupt() override { ::shutdown(fd_, SHUT_RDWR); }
  void close() override {
    // exchange makes repeated or concurrent closes shut the socket down only once; the descriptor
    // stays open until the destructor.
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
  }
  int fd() const override { return closed_.load() ? -1 : fd_; }
  std::string remoteAddress() const override { return remote_; }
  Result<void> handshake() override { return {}; }
  const TlsState* tlsState() const override { return nullptr; }

 private:
  Error closedError(const char* op) const {
    return Error(ErrorCode::Closed, std::string(op) + " tcp " + remote_ + ": " + kClosedText);
  }
  Error fail(const char* op, int err) const {
    return Error(std::string(op) + " tcp " + remote_ + ": " + errnoText(err), err);
  }

  const int fd_;
  const std::string remote_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<ServerConn> makeTcpConn(int fd) { return std::make_unique<TcpConn>(fd, peerAddress(fd)); }

std::unique_ptr<ServerConn> makeTcpConn(int fd, std::string remote) {
  return std::make_unique<TcpConn>(fd, std::move(remote));
}

}  // namespace brindlow::net
