#pragma once
// Refuses requests that a web page can make a browser send to this loopback
// endpoint: a foreign "Host" (DNS rebinding) or a foreign web "Origin"
// (cross-site requests and WebSockets). Runs after routing, in front of the
// forwarder, so that nothing refused reaches the API server with the user's
// credentials.

#include <string_view>

#include "platform/http/handler.h"

namespace brindlow::apiproxy {

// True for "localhost", a name ending in ".localhost", an IPv4 literal in
// 127.0.0.0/8 and the IPv6 loopback address in brackets; letter case aside.
// The host carries no port here.
bool isLoopbackHost(std::string_view host);

// Whether a request may pass; else the reason it is refused ("forbidden: host
// \"evil.example\" is not a loopback name"). An empty Host passes (HTTP/1.0);
// an Origin passes unless it is an http, https, ws or wss origin whose host is
// not a loopback name ("null", "file://" and applications' own schemes pass).
Result<void> checkLoopback(std::string_view host, const http::Header& header);

class LoopbackFilter : public http::Handler {
 public:
  explicit LoopbackFilter(http::Handler& next) : next_(next) {}
  void serve(http::ResponseWriter& w, http::Request& r) override;

 private:
  http::Handler& next_;
};

}  // namespace brindlow::apiproxy
