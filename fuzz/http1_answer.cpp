// The HTTP/1.1 client's side of an exchange: a GET goes out and the input is
// the server's answer (interim heads, final head, body in any framing),
// read to its end as a proxied answer would be.

#include "fuzz/fuzz_input.h"
#include "platform/transport/http1_connection.h"

using namespace brindlow;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto stream = std::make_unique<http::testing::MemoryStream>(fuzz::piecewiseStream(data, size));
  transport::OutboundRequest request;
  request.method = size > 1 && (data[1] & 1) ? "HEAD" : "GET";
  request.scheme = "https";
  request.host = "api:6443";
  request.hostHeader = "api:6443";
  request.path = "/api/v1/pods";
  request.rawQuery = "watch=1";
  request.onInterim = [](int, const http::Header&) {};
  transport::ExchangeSettings settings;
  settings.maxHeadBytes = 64 << 10;
  settings.requestGzip = size > 1 && (data[1] & 2);
  auto conn = std::make_shared<transport::Http1Connection>(std::move(stream), settings,
                                                          std::weak_ptr<transport::ConnectionHome>());
  bool retryable = false;
  auto out = conn->exchange(request, &retryable);
  if (out) {
    fuzz::drain(*(*out)->body);
    (void)(*out)->body->trailer();
  }
  return 0;
}
