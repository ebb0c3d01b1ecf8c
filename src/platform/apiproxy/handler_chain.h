#pragma once
// The API proxy server's handler: multiplexer, prefix stage when the prefix
// is removed, loopback filter, forwarding handler. Built once, read-only afterwards.

#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/http/handler.h"
#include "platform/http/url.h"
#include "platform/transport/round_tripper.h"

namespace brindlow::apiproxy {

class UpgradeAttempt;

class HandlerChain : public http::Handler {
 public:
  // Fails when the prefix cannot serve as the route (checkApiPrefix).
  static Result<std::unique_ptr<HandlerChain>> build(const std::string& prefix, http::Url location,
                                                     std::shared_ptr<transport::RoundTripper> chain,
                                                     std::shared_ptr<const UpgradeAttempt> upgrade);

  void serve(http::ResponseWriter& w, http::Request& r) override { mux_->serve(w, r); }

 private:
  HandlerChain() = default;
  std::unique_ptr<http::Handler> forwarder_;
  std::unique_ptr<http::Handler> filter_;       // refuses non-loopback Host and web Origin
  std::unique_ptr<http::Handler> prefixStage_;  // null when the prefix stays in paths
  std::unique_ptr<http::Handler> mux_;
};

}  // namespace brindlow::apiproxy
