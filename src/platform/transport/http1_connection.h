#pragma once
// One HTTP/1.1 connection to the API server (or to an HTTP proxy in front of
// it), carrying one exchange at a time on the shared message codec.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/http/buffered_reader.h"
#include "platform/net/stream.h"
#include "platform/transport/round_tripper.h"
#include "platform/transport/upstream_connection.h"

namespace brindlow::transport {

struct ExchangeSettings {
  // Requests go in absolute form ("GET http://host/path") to an HTTP proxy,
  // with this Proxy-Authorization when not empty.
  bool absoluteForm = false;
  std::string proxyAuthorization;
  // Add "Accept-Encoding: gzip" when the request allows it
  // (shouldRequestGzip) and undo it.
  bool requestGzip = false;
  // How long the body of an "Expect: 100-continue" request waits for the
  // interim 100; 0: it goes at once.
  int expectContinueWaitMs = 0;
  // Bound on one answer head (status line and fields).
  size_t maxHeadBytes = 10 << 20;
};

class Http1Connection : public UpstreamConnection, public std::enable_shared_from_this<Http1Connection> {
 public:
  // home: where the connection goes after a clean exchange (null or gone:
  // it closes).
  Http1Connection(std::unique_ptr<net::ByteStream> stream, ExchangeSettings settings,
                  std::weak_ptr<ConnectionHome> home);
  ~Http1Connection() override;
  Http1Connection(const Http1Connection&) = delete;
  Http1Connection& operator=(const Http1Connection&) = delete;

  // Sends the request and reads the answer head. On success the answer's
  // body holds the connection: reading it to the end hands the connection to
  // its home when it can carry another exchange; destroying the body earlier
  // closes it. The request's body must stay readable until then. On failure
  // the connection is not reusable (its last holder closes it); *retryable
  // is true when the failure came before any byte of an answer, on a
  // connection that had carried earlier exchanges, and the request has no
  // body and is safe to repeat (isReplayable) or nothing of it was written.
  Result<std::unique_ptr<Response>> exchange(const OutboundRequest& request, bool* retryable) override;

  bool multiplexed() const override { return false; }
  // False while lent to an exchange, and when the idle connection has been
  // closed by the server or has unexpected bytes waiting.
  bool canTakeNewRequest() const override;
  int activeStreams() const override { return busy_.load(std::memory_order_acquire) ? 1 : 0; }
  bool atStreamLimit() const override { return busy_.load(std::memory_order_acquire); }
  // Interrupts the socket: an exchange on it fails; the descriptor closes
  // with the connection.
  void close() override { stream_->interrupt(); }

 private:
  friend class Http1Exchange;
  friend class Http1Send;
  std::unique_ptr<net::ByteStream> stream_;
  http::BufferedReader reader_;
  ExchangeSettings settings_;
  std::weak_ptr<ConnectionHome> home_;
  int exchanges_ = 0;
  std::atomic<bool> busy_{false};
};

// The request line's target: "path?query" ("/" for an empty path), or the
// absolute form "scheme://host/path?query" toward a proxy.
std::string requestTarget(const OutboundRequest& request, bool absoluteForm);

// How long the request's body waits for an interim 100 before it goes:
// waitMs for a request with a body whose "Expect" lists "100-continue",
// else 0.
int continueWaitMs(const OutboundRequest& request, int waitMs);

// True when the method may be sent again after a failure on a reused
// connection: GET, HEAD, OPTIONS, TRACE, or a request with an
// "Idempotency-Key" or "X-Idempotency-Key".
bool isReplayable(const OutboundRequest& request);

}  // namespace brindlow::transport
