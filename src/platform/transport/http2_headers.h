#pragma once
// The header block of a request sent over HTTP/2: pseudo-header fields first,
// names in lower case, connection-specific fields left out.

#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/transport/round_tripper.h"

namespace brindlow::transport {

struct Http2Field {
  std::string name;
  std::string value;
};

// The fields for request: ":method", ":scheme", ":authority" (hostHeader,
// else host), ":path" (path, "?" and rawQuery when there is one), then the
// header in order. Connection, Keep-Alive, Proxy-Connection, Transfer-Encoding,
// Upgrade and Host never go; Te goes only as "trailers"; Content-Length comes
// from contentLength; addGzip appends "accept-encoding: gzip". A name or
// value that HTTP/2 cannot carry is an error.
Result<std::vector<Http2Field>> http2RequestFields(const OutboundRequest& request, bool addGzip);

}  // namespace brindlow::transport
