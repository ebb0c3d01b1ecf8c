#pragma once
// What a pool needs of one connection to the API server, whichever protocol
// it speaks: an HTTP/1.1 connection (Http1Connection) is lent to one
// exchange at a time, an HTTP/2 one (Http2Connection) is shared by many.

#include <memory>

#include "platform/transport/round_tripper.h"

namespace brindlow::transport {

class UpstreamConnection {
 public:
  virtual ~UpstreamConnection() = default;

  // Sends the request and returns at the final answer head; the answer's
  // body streams from the connection. On failure, *retryable (when given)
  // tells whether the request may go again on another connection: nothing of
  // it reached the server, or the server did not process it.
  virtual Result<std::unique_ptr<Response>> exchange(const OutboundRequest& request, bool* retryable) = 0;

  // True when exchanges share the connection at once; false when it is lent
  // to one exchange and handed back to its home at the answer's end.
  virtual bool multiplexed() const = 0;

  // False once the connection cannot carry a new exchange (closed, going
  // away, out of stream identifiers; an idle HTTP/1.1 connection the server
  // closed or sent unasked bytes on). Never waits for the connection's lock.
  virtual bool canTakeNewRequest() const = 0;

  // Exchanges in flight; true while they are all a new one could share.
  virtual int activeStreams() const = 0;
  virtual bool atStreamLimit() const = 0;

  // Closes at once: exchanges in flight fail.
  virtual void close() = 0;
};

// Where a lent connection goes once its exchange has ended cleanly and it may
// carry another; a connection not taken back is closed.
class ConnectionHome {
 public:
  virtual ~ConnectionHome() = default;
  virtual void giveBack(std::shared_ptr<UpstreamConnection> conn) = 0;
};

}  // namespace brindlow::transport
