#pragma once
// The authentication-provider registry: provider name to constructor,
// process-wide, holding "oidc", "azure" and "gcp".

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/kubeconfig/client_config.h"
#include "platform/transport/round_tripper.h"

namespace brindlow::auth {

// A provider's innermost decoration for a chain.
class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  virtual std::shared_ptr<transport::RoundTripper> wrap(std::shared_ptr<transport::RoundTripper> next) = 0;
};

// Receives the server address, the entry's configuration table and the
// token persister; throws brindlow::Error to end start-up.
using ProviderConstructor = std::function<std::shared_ptr<AuthProvider>(
    const std::string& serverAddress, const std::map<std::string, std::string>& config,
    std::shared_ptr<kubeconfig::TokenPersister> persister)>;

// Looks the name up and runs its constructor, under the registry's lock.
// Throws "no Auth Provider found for name %q", or the constructor's error.
std::shared_ptr<AuthProvider> newAuthProvider(const std::string& serverAddress,
                                              const kubeconfig::AuthProviderConfig& entry);

}  // namespace brindlow::auth
