#pragma once
// The TCP listener on 127.0.0.1:0 under both kinds of listener. Internal to
// net/: the TLS listener takes its accepted sockets from it.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/net/listener.h"

namespace brindlow::net {

class TcpListener : public Listener {
 public:
  // Bound and listening on return, or "listen tcp 127.0.0.1:0: <syscall>: <text>".
  static Result<std::unique_ptr<TcpListener>> open();
  ~TcpListener() override;

  // The next connected socket, with no-delay and keep-alive set and in
  // blocking mode; the caller owns it.
  Result<int> acceptSocket();

  Result<std::unique_ptr<ServerConn>> accept() override;
  std::string address() const override { return address_; }
  void close() override;

 private:
  TcpListener(int fd, int wakeRead, int wakeWrite, std::string address);

  int fd_;
  int wakeRead_;
  int wakeWrite_;
  std::string address_;
  std::atomic<bool> closed_{false};
  std::mutex closeMu_;
};

}  // namespace brindlow::net
