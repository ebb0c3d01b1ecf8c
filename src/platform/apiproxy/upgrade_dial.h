#pragma once
// The connection of one upgrade: dialled directly (never through a proxy,
// never pooled), TCP or TLS over TCP.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/cancellation.h"
#include "platform/base/error.h"
#include "platform/net/stream.h"
#include "platform/net/tls_client.h"

namespace brindlow::apiproxy {

struct UpgradeDialSettings {
  // The chain's TLS client settings; nullopt: the system's roots, and the
  // dial host verified.
  std::optional<net::TlsClientConfig> tls;
  // TCP keep-alive period; 0 leaves the platform's 15 s.
  int keepAliveSeconds = 0;
};

// The address to dial: host, with ":80" ("http") or ":443" ("https") when
// it names no port (no ":" after the last "]").
std::string dialAddress(std::string_view scheme, std::string_view host);

// A new connection to host for scheme "http" or "https". Resolution and
// connecting get 30 s together; the TLS handshake is bounded only by
// cancel, which abandons either step. Errors: "unknown scheme: <scheme>",
// the dialler's or the TLS client's text.
Result<std::unique_ptr<net::ByteStream>> dialUpgrade(std::string_view scheme, std::string_view host,
                                                     const UpgradeDialSettings& settings, Cancellation* cancel);

}  // namespace brindlow::apiproxy
