#pragma once
// Outbound TCP: host:port helpers, name resolution and connecting with a
// time-out and cancellation.

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/cancellation.h"
#include "platform/base/error.h"
#include "platform/net/stream.h"

namespace brindlow::net {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// Splits "host:port" or "[v6]:port". Errors read
// "address <text>: missing port in address" and the like.
Result<HostPort> splitHostPort(std::string_view address);

// "host:port", with brackets around a host holding ':'.
std::string joinHostPort(std::string_view host, std::string_view port);

// True for an IPv4 or IPv6 literal (without brackets).
bool isIpLiteral(std::string_view host);

struct DialOptions {
  // Name resolution and connecting together; 0: no limit.
  int timeoutMs = 30000;
  // TCP keep-alive: first probe after idle seconds, then every interval, up
  // to count probes.
  int keepAliveIdleSeconds = 30;
  int keepAliveIntervalSeconds = 30;
  int keepAliveCount = 9;
  // Abandons the dial when it fires.
  Cancellation* cancel = nullptr;
};

// Connects to "host:port" (every resolved address in turn) with no-delay and
// keep-alive set. Errors read "dial tcp <addr>: connect: connection refused",
// "dial tcp <addr>: i/o timeout", "dial tcp: lookup <host>: no such host",
// "dial tcp <addr>: operation was canceled".
Result<std::unique_ptr<ByteStream>> dialTcp(std::string_view address, const DialOptions& options);

}  // namespace brindlow::net
