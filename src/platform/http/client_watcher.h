#pragma once
// Notices a client that goes away while its request is handled, without
// taking bytes from the connection: one process-wide thread waits on every
// armed socket and peeks. A byte that arrives (a pipelined request) ends the
// watch and stays on the socket for the next read.

#include <functional>

namespace brindlow::http {

struct WatchEntry;

// The watch of one connection, registered for the connection's lifetime and
// armed for one request at a time.
class ClientWatch {
 public:
  // tls: a byte may be the TLS close alert, so it only narrows the watch to
  // the end of the TCP stream.
  ClientWatch(int fd, bool tls);
  ~ClientWatch();
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  // onGone runs once, in the watcher's thread, when the peer closes or
  // resets the connection before stop().
  void start(std::function<void()> onGone);

  // When it returns, onGone is not running and will not run. Must not be
  // called from within onGone.
  void stop();

 private:
  WatchEntry* entry_;  // owned by the watcher thread once released
};

}  // namespace brindlow::http
