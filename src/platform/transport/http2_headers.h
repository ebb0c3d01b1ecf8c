#pragma once
// The header block of a request sent over HTTP/2: pseudo-header fields first,
// connection-specific fields left out.

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/transport/round_tripper.h"

namespace brindlow::transport {

// Views into the request, or into the list's own storage.
struct Http2Field {
  std::string_view name;
  std::string_view value;
};

// The fields for one request, built without copying the request's names and
// values. Names keep the request's case: nghttp2 lower-cases them as it
// copies the block into its frame. Reuse one list for many requests: its
// storage stays.
class Http2RequestFields {
 public:
  // ":method", ":scheme", ":authority" (hostHeader, else host), ":path"
  // (path, "?" and rawQuery when there is one), then the header in order.
  // Connection, Keep-Alive, Proxy-Connection, Transfer-Encoding, Upgrade and
  // Host never go; Te goes only as "trailers"; Content-Length comes from
  // contentLength; addGzip appends "accept-encoding: gzip". A name or value
  // that HTTP/2 cannot carry is an error (the list is then incomplete). The
  // fields view request and stay valid while it and this list are unchanged.
  Result<void> build(const OutboundRequest& request, bool addGzip);

  const std::vector<Http2Field>& fields() const { return fields_; }

 private:
  std::vector<Http2Field> fields_;
  std::string path_;
  std::string length_;
};

}  // namespace brindlow::transport
