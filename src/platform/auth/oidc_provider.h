#pragma once
// The "oidc" authentication provider: sends the kubeconfig's id token,
// refreshing it through the identity provider when it has less than 10 s
// left, and stores refreshed tokens with the token persister.

#include <map>
#include <memory>
#include <string>

#include "platform/auth/auth_provider.h"

namespace brindlow::auth {

// The constructor of the registry's "oidc" entry. Throws "Must provide %s",
// the base-64 decoder's or file system's text for the certificate authority,
// or "unable to load root certificates: %v".
std::shared_ptr<AuthProvider> newOidcProvider(const std::string& serverAddress,
                                              const std::map<std::string, std::string>& config,
                                              std::shared_ptr<kubeconfig::TokenPersister> persister);

// Replaces every occurrence of the secrets (those of 8 bytes or more) in
// text, so that no error answer or log line shows them.
std::string redactSecrets(std::string text, std::initializer_list<std::string_view> secrets);

}  // namespace brindlow::auth
