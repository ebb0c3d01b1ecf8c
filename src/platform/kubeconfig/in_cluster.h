#pragma once
// Private to kubeconfig/: the configuration of a process that runs inside a
// Kubernetes cluster (service-account token and CA, service address from
// the environment).

#include <optional>
#include <string>

#include "platform/base/error.h"
#include "platform/kubeconfig/client_config.h"

namespace brindlow::kubeconfig {

// nullopt unless the directory's "token" exists and is no directory and
// KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT are both non-empty.
// Throws brindlow::Error with the system's text when the token cannot be
// read. A "ca.crt" that cannot be read or parsed is reported at the error
// level and left out.
std::optional<ClientConfig> inClusterConfig(const std::string& serviceAccountDir);

// Success when a PEM bundle holds at least one certificate and each parses;
// else the error for a bundle that does not make a certificate pool.
Result<void> checkCertificatePool(const std::string& pem, const std::string& path);

}  // namespace brindlow::kubeconfig
