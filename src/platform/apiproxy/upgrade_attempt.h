#pragma once
// The upgrade attempt: an upgrade request goes to the API server over a
// connection of its own; a refusal is relayed, a switch of protocols becomes
// a two-way tunnel, anything else a 500.

#include <memory>

#include "platform/apiproxy/upgrade_dial.h"
#include "platform/http/handler.h"
#include "platform/transport/round_tripper.h"

namespace brindlow::apiproxy {

struct UpgradeSettings {
  // The upgrade chain: the same decorations as the ordinary chain, ending in
  // the request capture.
  std::shared_ptr<transport::RoundTripper> chain;
  UpgradeDialSettings dial;
};

class UpgradeAttempt {
 public:
  explicit UpgradeAttempt(UpgradeSettings settings) : settings_(std::move(settings)) {}

  // Answers the upgrade request r completely, given its outbound copy (every
  // field kept). Failures before the API server's decision give the 500
  // answer through w; after a refusal or a switch the client's connection is
  // taken over and closed before this returns.
  void serve(http::ResponseWriter& w, http::Request& r, transport::OutboundRequest out) const;

 private:
  UpgradeSettings settings_;
};

}  // namespace brindlow::apiproxy
