/*
 * Answers every request without sending it: a 200 with zero length and an EmptyBody whose reads
 * always return 0, carrying in captured a shared const copy of the request as it arrived.
 */
#include "platform/transport/request_capture.h"

namespace brindlow::transport {

namespace {

class EmptyBody : public ResponseBody {
 public:
  Result<size_t> read(void*, size_t) override { return size_t{0}; }
  const http::Header& trailer() const override { return trailer_; }

 private:
  http::Header trailer_;
};

}  // namespace

Result<std::unique_ptr<Response>> RequestCapture::roundTrip(const OutboundRequest& request) {
  auto response = std::make_unique<Response>();
  response->status = 200;
  response->contentLength = 0;
  response->body = std::make_unique<EmptyBody>();
  response->captured = std::make_shared<const OutboundRequest>(request);
  return response;
}

}  // namespace brindlow::transport
