#pragma once
// The forwarding handler: sends an ordinary request on to the API server
// through the ordinary chain and relays the answer.

#include <memory>
#include <string>

#include "platform/http/handler.h"
#include "platform/http/url.h"
#include "platform/transport/round_tripper.h"

namespace brindlow::apiproxy {

class Forwarder : public http::Handler {
 public:
  Forwarder(http::Url location, std::shared_ptr<transport::RoundTripper> chain);

  void serve(http::ResponseWriter& w, http::Request& r) override;

  // The outbound copy of r: URL of the location, joined path, query, Host,
  // headers without hop-by-hop fields and with X-Forwarded-For. Body,
  // cancellation and interim callback are left to the caller.
  transport::OutboundRequest outboundRequest(const http::Request& r) const;

 private:
  http::Url location_;
  std::string locationPath_;  // escaped
  std::shared_ptr<transport::RoundTripper> chain_;
};

}  // namespace brindlow::apiproxy
