#include "platform/apiproxy/api_proxy.h"

#include "platform/apiproxy/forwarding_location.h"
#include "platform/apiproxy/handler_chain.h"
#include "platform/apiproxy/upgrade_attempt.h"
#include "platform/auth/attach.h"
#include "platform/transport/chain.h"

namespace brindlow::apiproxy {

namespace {

class ProxyServer : public ApiProxyServer {
 public:
  explicit ProxyServer(std::unique_ptr<HandlerChain> handler) : handler_(std::move(handler)) {}
  http::Handler& handler() override { return *handler_; }

 private:
  std::unique_ptr<HandlerChain> handler_;
};

}  // namespace

std::unique_ptr<ApiProxyServer> newProxyServer(const ProxyServerOptions& options) {
  if (options.config == nullptr) throw Error("no client configuration");
  // The order of these steps decides which error a bad configuration shows.
  auto location = parseForwardingLocation(options.config->host);
  if (!location.ok()) throw location.error();
  const kubeconfig::ClientConfig& config = *options.config;
  using transport::ChainKind;
  auto ordinary = transport::buildChain(config, ChainKind::Ordinary, auth::attach(config, ChainKind::Ordinary));
  auto upgradeChain = transport::buildChain(config, ChainKind::Upgrade, auth::attach(config, ChainKind::Upgrade));
  auto upgrade = std::make_shared<const UpgradeAttempt>(UpgradeSettings{
      std::move(upgradeChain.roundTripper), {std::move(upgradeChain.tls), options.upgradeKeepAliveSeconds}});
  auto normalized = normalizeForwardingLocation(location.value());
  if (!normalized.ok()) throw normalized.error();
  auto handler = HandlerChain::build(options.apiPrefix, std::move(normalized.value()), std::move(ordinary.roundTripper),
                                     std::move(upgrade));
  if (!handler.ok()) throw handler.error();
  return std::make_unique<ProxyServer>(std::move(handler.value()));
}

}  // namespace brindlow::apiproxy
