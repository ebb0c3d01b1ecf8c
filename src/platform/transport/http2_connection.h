#pragma once
// One HTTP/2 connection to the API server (over TLS, "h2" by ALPN) carrying
// many concurrent exchanges, on libnghttp2.

#include <memory>

#include "platform/net/stream.h"
#include "platform/transport/round_tripper.h"
#include "platform/transport/upstream_connection.h"

namespace brindlow::transport {

struct Http2Settings {
  int readIdleTimeoutSeconds = 0;  // 0: no health check
  int pingTimeoutSeconds = 15;
  bool requestGzip = true;         // add Accept-Encoding: gzip and undo it
  // How long the body of an "Expect: 100-continue" request waits for the
  // interim 100; 0: it goes at once.
  int expectContinueWaitMs = 0;
};

class Http2Connection : public RoundTripper, public UpstreamConnection {
 public:
  // Starts the connection's I/O tasks over an established stream (preface
  // and SETTINGS sent), or the failure to build the session or send the
  // preface.
  static Result<std::shared_ptr<Http2Connection>> start(std::unique_ptr<net::ByteStream> stream,
                                                        const Http2Settings& settings);
  // exchange(): as roundTrip; on failure *retryable tells whether the server
  // did not process the request (REFUSED_STREAM, or a stream above a
  // GOAWAY's last one, or never sent) and it may go again on another
  // connection: a replayable request (see isReplayable) whose body was not
  // read yet.
  bool multiplexed() const override { return true; }
  // canTakeNewRequest(): false once the connection is closing or out of
  // stream identifiers. atStreamLimit(): the exchanges in flight fill the
  // server's MAX_CONCURRENT_STREAMS, so a new one would wait until another
  // ends and a pool rather opens another connection. Both, and
  // activeStreams(), never wait for the connection's lock.
  // close(): exchanges in flight fail. Destroying the connection instead
  // lets its exchanges finish (bodies read or dropped) first.
};

}  // namespace brindlow::transport
