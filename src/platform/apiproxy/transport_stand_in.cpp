// Stand-in until the connection pools land: every exchange fails. Delete this
// file when transport::newTransport has its real definition.
#include "platform/transport/transport.h"

namespace brindlow::transport {

namespace {

class NoPool : public RoundTripper {
 public:
  Result<std::unique_ptr<Response>> roundTrip(const OutboundRequest&) override {
    return Error("no connection pool yet");
  }
};

}  // namespace

std::shared_ptr<RoundTripper> newTransport(const kubeconfig::ClientConfig&) { return std::make_shared<NoPool>(); }

}  // namespace brindlow::transport
