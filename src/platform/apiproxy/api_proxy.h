#pragma once
// The API proxy server: routes requests under the API prefix and forwards
// them to the API server of the client configuration.

#include <memory>
#include <string>

#include "platform/http/handler.h"
#include "platform/kubeconfig/client_config.h"

namespace brindlow::apiproxy {

class ApiProxyServer {
 public:
  virtual ~ApiProxyServer() = default;
  // The request handler; built once, shared by every connection task.
  virtual http::Handler& handler() = 0;
};

struct ProxyServerOptions {
  std::string staticDir;       // unused: no static files
  std::string apiPrefix;       // ends in "/"
  std::string staticPrefix;    // unused
  const kubeconfig::ClientConfig* config = nullptr;
  int upgradeKeepAliveSeconds = 0;  // 0: platform default (15 s)
  bool appendLocationPath = true;
};

// Builds the API proxy server, or throws brindlow::Error with the text that
// follows "failed to initialize proxy".
std::unique_ptr<ApiProxyServer> newProxyServer(const ProxyServerOptions& options);

}  // namespace brindlow::apiproxy
