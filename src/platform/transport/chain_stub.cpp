// Temporary: the decoration chains are built on another branch.
#include "platform/transport/chain.h"
#include "platform/transport/request_capture.h"
#include "platform/transport/tls_config.h"
#include "platform/transport/transport.h"

namespace brindlow::transport {

Chain buildChain(const kubeconfig::ClientConfig& config, ChainKind kind, std::optional<Attachment>) {
  // The ordinary chain is the bare pool, with no TLS settings returned. The attachment is ignored
  // for both kinds.
  if (kind == ChainKind::Ordinary) return {newTransport(config), std::nullopt};
  std::optional<net::TlsClientConfig> tls;
  // The upgrade chain gets TLS settings only when the configuration has some.
  if (config.hasTlsSettings()) tls = buildTlsClientConfig(config);
  return {std::make_shared<RequestCapture>(), std::move(tls)};
}

}  // namespace brindlow::transport
