#pragma once
// One exchange with the API server: send a request, get the answer head and a
// body to stream. Pools, HTTP/1.1, HTTP/2 and credential steps all speak it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/cancellation.h"
#include "platform/base/error.h"
#include "platform/http/body_reader.h"
#include "platform/http/header.h"

namespace brindlow::transport {

struct OutboundRequest {
  std::string method;
  std::string scheme;      // "http" or "https"
  std::string host;        // where to connect: "host" or "host:port"
  std::string path;        // escaped, as it goes on the request line
  std::string rawQuery;
  std::string hostHeader;  // value of Host (":authority" on HTTP/2)
  http::Header header;     // without Host
  int64_t contentLength = 0;          // -1: unknown, sent chunked
  http::BodyReader* body = nullptr;   // null: no body
  Cancellation* cancel = nullptr;     // fires when the local client is gone
  // Interim answers (1xx other than 101) as they arrive, before the final one.
  std::function<void(int status, const http::Header& header)> onInterim;
};

// The answer's body. Reading it to the end (read() == 0) hands the
// connection back to its pool; destroying it earlier gives the connection up.
class ResponseBody : public http::BodyReader {
 public:
  // The trailers, complete once read() has returned 0.
  virtual const http::Header& trailer() const = 0;
};

struct Response {
  int status = 0;
  std::string reason;  // HTTP/1.x: the phrase as sent, maybe empty; HTTP/2 has none
  int protoMajor = 1;
  int protoMinor = 1;
  http::Header header;
  int64_t contentLength = -1;  // -1: unknown
  // True when the pool asked for gzip and undid it: Content-Encoding and
  // Content-Length are dropped then.
  bool uncompressed = false;
  std::unique_ptr<ResponseBody> body;  // never null
  // Set only by the upgrade chain's request capture: the request as the
  // decorations left it.
  std::shared_ptr<const OutboundRequest> captured;
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // The answer, or the error of an exchange that gave none. The request's
  // header may be changed by steps along the way on their own copy.
  virtual Result<std::unique_ptr<Response>> roundTrip(const OutboundRequest& request) = 0;
};

}  // namespace brindlow::transport
