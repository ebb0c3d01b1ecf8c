#pragma once
// The set of open connections that a chain (or a credential plugin) dialled,
// so that they can all be closed at once when the client certificate changes.

#include <memory>

#include "platform/transport/dialler.h"

namespace brindlow::transport {

class ConnectionTracker {
 public:
  ConnectionTracker();
  ~ConnectionTracker();
  ConnectionTracker(const ConnectionTracker&) = delete;
  ConnectionTracker& operator=(const ConnectionTracker&) = delete;

  // A dialler whose connections join the set until they close. The tracker
  // must outlive the dialler.
  Dialler track(Dialler inner);

  // Takes the whole set out under the lock, then closes each connection
  // (safe while other tasks read or write it: they fail with
  // "use of closed network connection"). When called from within a TLS
  // handshake (see HandshakeScope), the connection of that handshake stays
  // open and tracked: it is the one that presents the new certificate.
  void closeAll();

  // Connections open now.
  size_t size() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Marks, for the calling task, the connection whose TLS handshake it runs
// (by its socket descriptor), for the time of the handshake.
class HandshakeScope {
 public:
  explicit HandshakeScope(const net::ByteStream& stream);
  ~HandshakeScope();
  HandshakeScope(const HandshakeScope&) = delete;
  HandshakeScope& operator=(const HandshakeScope&) = delete;

 private:
  int previous_;
};

}  // namespace brindlow::transport
