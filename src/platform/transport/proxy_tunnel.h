#pragma once
// Tunnels through a proxy to the API server: HTTP CONNECT (RFC 9110 9.3.6)
// and SOCKS5 (RFC 1928, with RFC 1929 user/password authentication). Both
// leave the stream carrying the tunnel's bytes.

#include <string>

#include "platform/base/cancellation.h"
#include "platform/base/error.h"
#include "platform/net/stream.h"
#include "platform/transport/proxy.h"

namespace brindlow::transport {

// Sends "CONNECT target" over a connection to an HTTP(S) proxy and reads its
// answer; any 2xx opens the tunnel. Gives up after timeoutMs or when cancel
// fires, interrupting the stream. Errors read "proxyconnect tcp: ...".
Result<void> connectTunnel(net::ByteStream& stream, const std::string& target, const ProxyTarget& proxy,
                           int timeoutMs, Cancellation* cancel);

// The SOCKS5 handshake for a CONNECT to target ("host:port"; names go to the
// proxy unresolved). Errors read "proxyconnect tcp: socks connect ...".
Result<void> socks5Connect(net::ByteStream& stream, const std::string& target, const ProxyTarget& proxy,
                           int timeoutMs, Cancellation* cancel);

}  // namespace brindlow::transport
