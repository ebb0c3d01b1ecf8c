// The server's reading of requests: heads one after another on one
// connection, each followed by its body (declared length or chunked coding
// with trailers), as the connection loop does.

#include "fuzz/fuzz_input.h"
#include "platform/http/body.h"
#include "platform/http/request_reader.h"

using namespace brindlow;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto stream = fuzz::piecewiseStream(data, size);
  http::BufferedReader in(stream);
  bool afterPost = false;
  for (int i = 0; i < 16; ++i) {
    http::Request req;
    http::HeadResult head = http::readRequestHead(in, req, afterPost);
    if (head.outcome != http::HeadOutcome::Ok) break;
    afterPost = req.method == "POST";
    if (head.body == http::BodyKind::Chunked) {
      http::ChunkedReader body(in, &req.trailer);
      fuzz::drain(body);
      if (!body.done()) break;
    } else if (head.body == http::BodyKind::Length) {
      http::LengthReader body(in, req.contentLength);
      fuzz::drain(body);
      if (body.remaining() != 0) break;
    }
  }
  return 0;
}
