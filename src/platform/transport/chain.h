#pragma once
// The decoration chains toward the API server: impersonation, bearer or
// basic, the innermost step of a credential plugin or authentication
// provider, then the connection pool (ordinary chain) or the request capture
// (upgrade chain).

#include <functional>
#include <memory>
#include <optional>

#include "platform/kubeconfig/client_config.h"
#include "platform/net/client_certificate.h"
#include "platform/net/tls_client.h"
#include "platform/transport/dialler.h"
#include "platform/transport/round_tripper.h"

namespace brindlow::transport {

enum class ChainKind { Ordinary, Upgrade };

// What a credential plugin or an authentication provider adds to a chain
// (built by auth/attach.h).
struct Attachment {
  // Wraps the next step with the innermost decoration.
  std::function<std::shared_ptr<RoundTripper>(std::shared_ptr<RoundTripper> next)> wrap;
  // Plugin certificates, asked during handshakes after the configured ones;
  // null: none.
  net::ClientCertSource certSource;
  // Ordinary chain of a plugin: dials the pool's connections and records
  // them in the plugin's tracker; null: plain dialling.
  Dialler dialler;
};

struct Chain {
  // Ordinary: ends in the connection pool. Upgrade: ends in the request
  // capture, whose answer carries the decorated request (Response::captured).
  std::shared_ptr<RoundTripper> roundTripper;
  // TLS client settings of this chain; nullopt when the configuration has
  // none (the platform's defaults apply then).
  std::optional<net::TlsClientConfig> tls;
};

// Builds one chain from the client configuration, or throws brindlow::Error
// with the text that follows "failed to initialize proxy".
Chain buildChain(const kubeconfig::ClientConfig& config, ChainKind kind, std::optional<Attachment> attachment);

}  // namespace brindlow::transport
