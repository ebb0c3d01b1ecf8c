#pragma once
// The TLS client settings toward the API server, built once from the client
// configuration: trusted roots, skip-verification and the server name.

#include <string_view>

#include "platform/base/error.h"
#include "platform/kubeconfig/client_config.h"
#include "platform/net/tls_client.h"

namespace brindlow::transport {

// Throws brindlow::Error with the text that ends start-up:
// "specifying a root certificates file with the insecure flag is not allowed",
// "unable to load root certificates: <cause>", or the file system's text
// ("open <path>: no such file or directory"). An empty server name means the
// host of each request is verified; empty roots mean the system's.
net::TlsClientConfig buildTlsClientConfig(const kubeconfig::ClientConfig& config);

// "" when the PEM data holds at least one usable certificate; otherwise the
// cause: "unable to parse bytes as PEM block", "failed to parse certificate:
// <reason>" or "no valid certificate authority data seen".
std::string rootCertificatesProblem(std::string_view pem);

}  // namespace brindlow::transport
