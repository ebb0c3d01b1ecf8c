#pragma once
// Attaches the credential plugin ("exec") or authentication provider
// ("auth-provider") of a client configuration to one decoration chain.

#include <optional>

#include "platform/kubeconfig/client_config.h"
#include "platform/transport/chain.h"

namespace brindlow::auth {

// nullopt when the configuration has neither, or when a plugin is not used
// because static credentials exist. Throws brindlow::Error with the start-up
// text ("execProvider and authProvider cannot be used in combination",
// "exec plugin: invalid apiVersion %q", "no Auth Provider found for name %q",
// removal notices, "Must provide %s", CA errors...).
std::optional<transport::Attachment> attach(const kubeconfig::ClientConfig& config, transport::ChainKind kind);

}  // namespace brindlow::auth
