#pragma once
// Loads the client configuration from the kubeconfig.

#include <string>

#include "platform/kubeconfig/client_config.h"

namespace brindlow::kubeconfig {

class Loader {
 public:
  // serviceAccountDir holds the in-cluster token and ca.crt; tests point it
  // at a temporary directory. The default endpoint (KUBERNETES_MASTER, else
  // the local plain-HTTP endpoint) and the default kubeconfig file
  // ($HOME/.kube/config) are fixed here from the environment.
  explicit Loader(std::string serviceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount/");

  // The client configuration for options, or throws brindlow::Error with the
  // text that follows "failed to initialize kubeconfig". May copy a legacy
  // "~/.kube/.kubeconfig" to the default file; writes nothing else.
  ClientConfig load(const ClientOptions& options) const;

  const std::string& defaultEndpoint() const { return defaultEndpoint_; }
  const std::string& defaultKubeconfigPath() const { return defaultKubeconfigPath_; }

 private:
  std::string serviceAccountDir_;
  std::string defaultEndpoint_;
  std::string defaultKubeconfigPath_;
};

}  // namespace brindlow::kubeconfig
