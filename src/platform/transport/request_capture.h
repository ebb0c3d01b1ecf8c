#pragma once
// The last step of the upgrade chain: sends nothing, and answers 200 with an
// empty body that carries the request as the decorations left it.

#include "platform/transport/round_tripper.h"

namespace brindlow::transport {

class RequestCapture : public RoundTripper {
 public:
  Result<std::unique_ptr<Response>> roundTrip(const OutboundRequest& request) override;
};

}  // namespace brindlow::transport
