#pragma once
// Notices a client that goes away while its request is handled, without
// taking bytes from the connection: one process-wide thread waits on every
// watched socket and peeks. A byte that arrives (a pipelined request) ends
// the watch and stays on the socket for the next read.

#include <cstdint>
#include <functional>
#include <memory>

namespace brindlow::http {

class ClientWatcher {
 public:
  using Id = uint64_t;

  // The process-wide watcher; its thread starts on first use.
  static ClientWatcher& instance();

  // Watches fd until unwatch(); onGone runs once, in the watcher's thread,
  // when the peer closes or resets the connection. On a TLS connection a
  // byte may be the close alert, so it only narrows the watch to the end of
  // the TCP stream. Returns 0 when the socket cannot be watched.
  Id watch(int fd, bool tls, std::function<void()> onGone);

  // Stops watching. When it returns, onGone is not running and will not
  // run. Must not be called from within onGone.
  void unwatch(Id id);

  struct Impl;

 private:
  ClientWatcher();
  std::unique_ptr<Impl> impl_;
};

}  // namespace brindlow::http
