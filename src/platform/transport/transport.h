#pragma once
// The base connection pool for a client configuration: the process-wide
// default pool, or a dedicated one when the configuration has TLS settings,
// a proxy or a credential plugin of its own.

#include <memory>

#include "platform/kubeconfig/client_config.h"
#include "platform/transport/round_tripper.h"

namespace brindlow::transport {

// Throws brindlow::Error when the configuration cannot be turned into a
// pool (bad CA data, bad proxy URL...).
std::shared_ptr<RoundTripper> newTransport(const kubeconfig::ClientConfig& config);

}  // namespace brindlow::transport
