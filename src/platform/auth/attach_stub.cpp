// Temporary stub until the credential plugins and authentication providers
// land: no attachment for any configuration.

#include "platform/auth/attach.h"

namespace brindlow::auth {

std::optional<transport::Attachment> attach(const kubeconfig::ClientConfig&, transport::ChainKind) {
  return std::nullopt;
}

}  // namespace brindlow::auth
