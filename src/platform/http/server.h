#pragma once
// The HTTP/1.x server: accepts on a listener, one task per connection.

#include <atomic>

#include "platform/base/error.h"
#include "platform/http/handler.h"
#include "platform/net/listener.h"

namespace brindlow::http {

// Serves handler on listener until an accept fails with a failure that is
// not temporary; returns that error. Temporary failures are retried with the
// "http: Accept error" line.
Error serve(net::Listener& listener, Handler& handler);

}  // namespace brindlow::http
