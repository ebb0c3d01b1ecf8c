#pragma once
// The base connection pool for a client configuration: the process-wide
// default pool, or a dedicated one when the configuration has TLS settings,
// a proxy or a credential plugin of its own.

#include <memory>
#include <optional>

#include "platform/kubeconfig/client_config.h"
#include "platform/net/tls_client.h"
#include "platform/transport/dialler.h"
#include "platform/transport/round_tripper.h"

namespace brindlow::transport {

// The base pool of an ordinary chain with these TLS client settings (nullopt:
// none of its own) and dialler (null: plain dialling): the process-wide
// default pool when it has neither and the configuration no proxy URL, else
// a dedicated one. Throws brindlow::Error for a bad proxy URL.
std::shared_ptr<RoundTripper> newTransport(const kubeconfig::ClientConfig& config,
                                           const std::optional<net::TlsClientConfig>& tls, Dialler dialler);

}  // namespace brindlow::transport
