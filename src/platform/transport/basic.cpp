/*
 * Builds the Basic credential once, at construction, and adds it to each outgoing request. A
 * request that already carries a non-empty Authorization header passes through unchanged.
 */
#include "platform/transport/basic.h"

#include "platform/base/base64.h"
#include "platform/transport/authorization.h"

namespace brindlow::transport {

std::string basicAuthorizationValue(std::string_view username, std::string_view password) {
  std::string plain;
  plain.reserve(username.size() + 1 + password.size());
  plain.append(username).append(":").append(password);
  // Even an empty user name and password give a header, encoding just the colon.
  return "Basic " + base64Encode(plain);
}

BasicAuthRoundTripper::BasicAuthRoundTripper(std::string_view username, std::string_view password,
                                             std::shared_ptr<RoundTripper> next)
    : value_(basicAuthorizationValue(username, password)), next_(std::move(next)) {}

Result<std::unique_ptr<Response>> BasicAuthRoundTripper::roundTrip(const OutboundRequest& request) {
  if (carriesOwnAuthorization(request)) return next_->roundTrip(request);
  return next_->roundTrip(withAuthorization(request, value_));
}

}  // namespace brindlow::transport
