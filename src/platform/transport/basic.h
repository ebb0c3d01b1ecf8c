#pragma once
// The basic decoration (RFC 7617): "Authorization: Basic" with the
// configured user name and password, unless the request carries a non-empty
// "Authorization" of its own.

#include <memory>
#include <string>
#include <string_view>

#include "platform/transport/round_tripper.h"

namespace brindlow::transport {

// "Basic " and the standard base-64 of user name, ":" and password.
std::string basicAuthorizationValue(std::string_view username, std::string_view password);

class BasicAuthRoundTripper : public RoundTripper {
 public:
  BasicAuthRoundTripper(std::string_view username, std::string_view password, std::shared_ptr<RoundTripper> next);
  Result<std::unique_ptr<Response>> roundTrip(const OutboundRequest& request) override;

 private:
  const std::string value_;  // the whole header value, made once
  const std::shared_ptr<RoundTripper> next_;
};

}  // namespace brindlow::transport
