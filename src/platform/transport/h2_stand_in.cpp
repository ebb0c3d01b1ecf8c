// Stand-in until the HTTP/2 connection lands: delete this file when
// http2_connection.cpp arrives. Pools offering "h2" then fail the exchanges
// of servers that select it.
#include "platform/transport/http2_connection.h"

namespace brindlow::transport {

std::shared_ptr<Http2Connection> Http2Connection::start(std::unique_ptr<net::ByteStream> stream,
                                                        const Http2Settings&) {
  stream->close();
  throw Error("http2: HTTP/2 is not available yet");
}

}  // namespace brindlow::transport
