#pragma once
// One HTTP/1.1 connection to the API server (or to an HTTP proxy in front of
// it), carrying one exchange at a time on the shared message codec.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/http/buffered_reader.h"
#include "platform/net/stream.h"
#include "platform/transport/round_tripper.h"

namespace brindlow::transport {

class Http1Connection;

// Takes a connection back once an exchange has ended cleanly on it.
using ReleaseConnection = std::function<void(std::unique_ptr<Http1Connection>)>;

struct ExchangeSettings {
  // Requests go in absolute form ("GET http://host/path") to an HTTP proxy,
  // with this Proxy-Authorization when not empty.
  bool absoluteForm = false;
  std::string proxyAuthorization;
  // Add "Accept-Encoding: gzip" (the caller decided) and undo it.
  bool requestGzip = false;
  // How long the body of an "Expect: 100-continue" request waits for the
  // interim 100; 0: it goes at once.
  int expectContinueWaitMs = 0;
  // Bound on one answer head (status line and fields).
  size_t maxHeadBytes = 10 << 20;
};

// The result of one exchange. On failure, retryable tells whether the
// request may go again on another connection: the failure came before any
// byte of an answer, on a connection that had carried earlier exchanges,
// and the request has no body and is safe to repeat (see exchange()).
struct ExchangeOutcome {
  Result<std::unique_ptr<Response>> response = Error("no exchange");
  bool retryable = false;
};

class Http1Connection {
 public:
  explicit Http1Connection(std::unique_ptr<net::ByteStream> stream);
  ~Http1Connection();
  Http1Connection(const Http1Connection&) = delete;
  Http1Connection& operator=(const Http1Connection&) = delete;

  // Sends the request and reads the answer head. On success the answer's
  // body owns the connection: reading it to the end hands the connection to
  // release when it can carry another exchange; destroying the body earlier
  // closes it. The request's body must stay readable until then. On failure
  // the connection is closed.
  static ExchangeOutcome exchange(std::unique_ptr<Http1Connection> conn, const OutboundRequest& request,
                                  const ExchangeSettings& settings, ReleaseConnection release);

  // True when the idle connection has been closed by the server or has
  // unexpected bytes waiting: it must not carry another exchange.
  bool brokenWhileIdle() const;

  // True once the connection has carried an exchange.
  bool reused() const { return exchanges_ > 0; }

  net::ByteStream& stream() { return *stream_; }

 private:
  friend class Http1Exchange;
  std::unique_ptr<net::ByteStream> stream_;
  http::BufferedReader reader_;
  int exchanges_ = 0;
};

// The request line's target: "path?query" ("/" for an empty path), or the
// absolute form "scheme://host/path?query" toward a proxy.
std::string requestTarget(const OutboundRequest& request, bool absoluteForm);

// True when the method may be sent again after a failure on a reused
// connection: GET, HEAD, OPTIONS, TRACE, or a request with an
// "Idempotency-Key" or "X-Idempotency-Key".
bool isReplayable(const OutboundRequest& request);

}  // namespace brindlow::transport
