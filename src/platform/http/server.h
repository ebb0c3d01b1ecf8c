#pragma once
// The HTTP/1.x server: accepts on a listener, one task per connection.

#include <chrono>
#include <string>

#include "platform/base/error.h"
#include "platform/http/handler.h"
#include "platform/net/listener.h"

namespace brindlow::http {

// Serves handler on listener until an accept fails with a failure that is
// not temporary; closes the listener and returns that error. Temporary
// failures are retried with the "http: Accept error" line, waiting 5 ms,
// doubling to 1 s. Connections already accepted are served on.
Error serve(net::Listener& listener, Handler& handler);

// Accept failures worth a retry: out of descriptors, interrupted, would
// block, timed out, or a connection that went away while queued.
bool isTemporaryAcceptError(int err);

// A retry delay as the log line shows it: "5ms", "640ms", "1s".
std::string formatRetryDelay(std::chrono::milliseconds delay);

}  // namespace brindlow::http
