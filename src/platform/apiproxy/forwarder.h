#pragma once
// The forwarding handler: sends an ordinary request on to the API server
// through the ordinary chain and relays the answer.

#include <memory>
#include <string>

#include "platform/http/handler.h"
#include "platform/http/url.h"
#include "platform/transport/round_tripper.h"

namespace brindlow::apiproxy {

class UpgradeAttempt;

// What the outbound copy is for.
enum class OutboundKind {
  // Hop-by-hop fields removed ("Te: trailers" kept); the path as sent goes
  // out behind any location path when it still decodes to the path.
  Ordinary,
  // Every field kept, hop-by-hop ones included: the API server must see
  // "Connection" and "Upgrade". The path as sent goes out only when it still
  // decodes to the joined path (a location path of "/").
  Upgrade,
};

class Forwarder : public http::Handler {
 public:
  // upgrade: takes every upgrade request; null only where upgrades do not
  // matter (tests of ordinary forwarding), which forwards them as ordinary.
  Forwarder(http::Url location, std::shared_ptr<transport::RoundTripper> chain,
            std::shared_ptr<const UpgradeAttempt> upgrade = nullptr);

  void serve(http::ResponseWriter& w, http::Request& r) override;

  // The outbound copy of r: URL of the location, joined path, query, Host,
  // headers with X-Forwarded-For (and for Ordinary without hop-by-hop
  // fields). Body, cancellation and interim callback are left to the caller.
  transport::OutboundRequest outboundRequest(const http::Request& r, OutboundKind kind = OutboundKind::Ordinary) const;

 private:
  // outboundRequest with the fields to send given apart (copied or moved).
  transport::OutboundRequest outbound(const http::Request& r, http::Header header, OutboundKind kind) const;

  http::Url location_;
  std::string locationPath_;  // escaped
  std::shared_ptr<transport::RoundTripper> chain_;
  std::shared_ptr<const UpgradeAttempt> upgrade_;
};

}  // namespace brindlow::apiproxy
