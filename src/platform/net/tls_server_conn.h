#pragma once
// The server side of one TLS connection of the TLS listener. Internal to net/.

#include <memory>

#include "platform/net/listener.h"

namespace brindlow::net {

class TlsServerContext;

// Wraps a connected socket (owned from now on); the handshake waits for
// handshake(), which the connection's own task calls.
std::unique_ptr<ServerConn> makeTlsServerConn(int fd, std::shared_ptr<const TlsServerContext> context);

}  // namespace brindlow::net
