#pragma once
// Loads the client configuration from the kubeconfig.

#include <string>

#include "platform/kubeconfig/client_config.h"

namespace brindlow::kubeconfig {

class Loader {
 public:
  // serviceAccountDir holds the in-cluster token and ca.crt; tests point it
  // at a temporary directory.
  explicit Loader(std::string serviceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount/");

  // The client configuration for options, or throws brindlow::Error with the
  // text that follows "failed to initialize kubeconfig".
  ClientConfig load(const ClientOptions& options) const;

 private:
  std::string serviceAccountDir_;
};

}  // namespace brindlow::kubeconfig
