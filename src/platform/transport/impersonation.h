#pragma once
// The impersonation decoration: "Impersonate-User", "Impersonate-Uid",
// "Impersonate-Group" and "Impersonate-Extra-<key>" from the configuration,
// unless the request carries a non-empty "Impersonate-User" of its own.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/kubeconfig/client_config.h"
#include "platform/transport/round_tripper.h"

namespace brindlow::transport {

// True when any of user name, uid, groups or extra is configured.
bool impersonationConfigured(const kubeconfig::ImpersonationConfig& config);

// "Impersonate-Extra-" and the key with every byte that is not a token
// character, and "%", written as "%" and two upper-case hex digits; the
// whole name then in canonical form: key a/b -> "Impersonate-Extra-A%2fb".
std::string impersonateExtraHeaderName(std::string_view key);

class ImpersonatingRoundTripper : public RoundTripper {
 public:
  ImpersonatingRoundTripper(const kubeconfig::ImpersonationConfig& config, std::shared_ptr<RoundTripper> next);
  Result<std::unique_ptr<Response>> roundTrip(const OutboundRequest& request) override;

 private:
  const std::string user_;
  const std::string uid_;
  const std::vector<std::string> groups_;
  // (header name, value) per extra value, names made once.
  std::vector<std::pair<std::string, std::string>> extra_;
  const std::shared_ptr<RoundTripper> next_;
};

}  // namespace brindlow::transport
