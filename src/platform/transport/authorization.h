#pragma once
// The rule every credential decoration shares: a local client's own
// non-empty "Authorization" stands, and no credential is added to it.

#include <string>
#include <string_view>

#include "platform/transport/round_tripper.h"

namespace brindlow::transport {

inline bool carriesOwnAuthorization(const OutboundRequest& request) {
  const std::string* own = request.header.get("Authorization");
  return own && !own->empty();
}

// A copy of the request (decorations never change the caller's) with
// "Authorization" set to value.
inline OutboundRequest withAuthorization(const OutboundRequest& request, std::string_view value) {
  OutboundRequest decorated = request;
  decorated.header.set("Authorization", value);
  return decorated;
}

}  // namespace brindlow::transport
