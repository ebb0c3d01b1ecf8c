#pragma once
// A real server on 127.0.0.1:0 with a handler given as a function, and a raw
// socket client that checks bytes exactly. For the server's tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/http/handler.h"
#include "platform/http/server.h"
#include "platform/net/listener.h"

namespace brindlow::http::testing {

class FunctionHandler : public Handler {
 public:
  using Fn = std::function<void(ResponseWriter&, Request&)>;
  explicit FunctionHandler(Fn fn) : fn_(std::move(fn)) {}
  void serve(ResponseWriter& w, Request& r) override { fn_(w, r); }

 private:
  Fn fn_;
};

class TestServer {
 public:
  // The handler outlives the server: connection tasks may still be
  // finishing their last connection when a test ends.
  explicit TestServer(FunctionHandler::Fn fn) : handler_(*keep(new FunctionHandler(std::move(fn)))) {
    auto l = net::listenTcp();
    if (!l.ok()) throw std::runtime_error(l.error().what());
    listener_ = std::move(l.value());
    std::string addr = listener_->address();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    thread_ = std::thread([this] { result_ = serve(*listener_, handler_).what(); });
  }
  ~TestServer() { stop(); }
  // Closes the listener and waits for serve() to return; its error text.
  std::string stop() {
    if (thread_.joinable()) {
      listener_->close();
      thread_.join();
    }
    return result_;
  }
  int port() const { return port_; }

 private:
  static FunctionHandler* keep(FunctionHandler* h) {
    static auto* all = new std::vector<FunctionHandler*>();
    static std::mutex mu;
    std::lock_guard lock(mu);
    all->push_back(h);
    return h;
  }

  FunctionHandler& handler_;
  std::unique_ptr<net::Listener> listener_;
  int port_ = 0;
  std::thread thread_;
  std::string result_;
};

// Generous: the tests run beside others on a busy machine.
constexpr int kReadTimeoutMs = 20000;

class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect failed");
  }
  ~RawConn() { close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes with a reset instead of an orderly end.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  int fd() const { return fd_; }

  // False when the peer is gone (its reset, say).
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One read into the pending bytes; false at the end, on failure or time-out.
  bool readMore(int timeoutMs = kReadTimeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) {
      timedOut_ = true;
      return false;
    }
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  // Everything up to the end of the stream.
  std::string readAll() {
    while (readMore()) {
    }
    return take(pending_.size());
  }

  // Bytes up to and including marker.
  std::string readUntil(std::string_view marker) {
    for (;;) {
      size_t at = pending_.find(marker);
      if (at != std::string::npos) return take(at + marker.size());
      if (!readMore()) return take(pending_.size());
    }
  }

  std::string readN(size_t n) {
    while (pending_.size() < n && readMore()) {
    }
    return take(std::min(n, pending_.size()));
  }

  // One whole response: an interim one is returned alone. headRequest: the
  // answer to HEAD carries no body whatever its fields say.
  std::string readResponse(bool headRequest = false) {
    std::string head = readUntil("\r\n\r\n");
    if (head.size() < 12 || head.substr(head.size() - 4) != "\r\n\r\n") return head;
    int status = std::stoi(head.substr(9, 3));
    if (status / 100 == 1 || status == 204 || status == 304 || headRequest) return head;
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
      std::string body;
      for (;;) {
        std::string sizeLine = readUntil("\r\n");
        body += sizeLine;
        size_t size = std::stoul(sizeLine, nullptr, 16);
        if (size == 0) return head + body + readUntilEmptyLine();
        body += readN(size + 2);
      }
    }
    size_t cl = lower.find("\r\ncontent-length: ");
    if (cl != std::string::npos) return head + readN(std::stoul(lower.substr(cl + 18)));
    return head + readAll();
  }

  // True when the server closes the connection (and sends nothing more).
  bool closedByPeer(int timeoutMs = kReadTimeoutMs) {
    while (readMore(timeoutMs)) {
    }
    return eof_ && pending_.empty();
  }

  const std::string& pending() const { return pending_; }
  // The stream has ended (rather than a read timing out).
  bool ended() const { return eof_; }

 private:
  std::string readUntilEmptyLine() {
    std::string out;
    for (;;) {
      std::string line = readUntil("\r\n");
      out += line;
      if (line == "\r\n" || line.empty()) return out;
    }
  }
  std::string take(size_t n) {
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
  }

  int fd_ = -1;
  std::string pending_;
  bool eof_ = false;
  bool timedOut_ = false;
};

// The value of a field in a response head, "" when absent.
inline std::string fieldOf(const std::string& response, const std::string& name) {
  std::string needle = "\r\n" + name + ": ";
  size_t at = response.find(needle);
  size_t end = response.find("\r\n\r\n");
  if (at == std::string::npos || at >= end) return "";
  size_t start = at + needle.size();
  return response.substr(start, response.find("\r\n", start) - start);
}

inline std::string bodyOf(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// The head of a response with its Date value replaced by "D".
inline std::string withoutDate(std::string response) {
  size_t at = response.find("\r\nDate: ");
  if (at == std::string::npos) return response;
  size_t start = at + 8;
  size_t end = response.find("\r\n", start);
  return response.replace(start, end - start, "D");
}

}  // namespace brindlow::http::testing
