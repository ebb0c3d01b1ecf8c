#pragma once
// The TLS client settings toward the API server, built once per chain from
// the client configuration: trusted roots,
// skip-verification, the server name and the configured client certificate.

#include <memory>
#include <optional>
#include <string>

#include "platform/kubeconfig/client_config.h"
#include "platform/net/client_certificate.h"
#include "platform/net/tls_client.h"

namespace brindlow::transport {

class CertFileCache;

// Whether settings of its own are needed: a certificate
// authority (data or file), a client certificate together with a client key,
// a plugin certificate source, skip verification or a server name.
bool needsTlsSettings(const kubeconfig::ClientConfig& config, bool pluginCertSource);

// The TLS settings of one chain. The client
// certificate source of `tls` is left unset: the chain puts the configured
// certificate (parsed or file-backed) and a plugin's source together.
struct TlsSettings {
  net::TlsClientConfig tls;
  // Certificate and key configured, not both from files: parsed now.
  std::shared_ptr<const net::ClientCertificate> parsedCertificate;
  // Certificate and key both from files: this chain's certificate-file
  // cache, loaded once now (a load error is kept, not reported).
  std::shared_ptr<CertFileCache> certificateFiles;
};

// nullopt when no settings are needed. Throws brindlow::Error with the text
// that ends start-up, in this order:
// "specifying a root certificates file with the insecure flag is not allowed";
// the file system's text for the CA, certificate or key file ("open <path>:
// no such file or directory"); "unable to load root certificates: <cause>";
// the TLS stack's text for a certificate and key that do not form a pair.
std::optional<TlsSettings> buildTlsSettings(const kubeconfig::ClientConfig& config, bool pluginCertSource);

// The trust part alone (roots, skip-verification, server name), for a
// client that presents no certificate; the platform's defaults when the
// configuration has none of them. Throws as above.
net::TlsClientConfig buildTlsClientConfig(const kubeconfig::ClientConfig& config);

}  // namespace brindlow::transport
