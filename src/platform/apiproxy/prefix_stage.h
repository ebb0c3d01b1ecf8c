#pragma once
// Removes the API prefix from the decoded path before forwarding.

#include <string>

#include "platform/http/handler.h"

namespace brindlow::apiproxy {

// True when the prefix is removed from forwarded paths: every prefix but
// those whose first four bytes are exactly "/api".
bool prefixRemoved(const std::string& prefix);

class PrefixStage : public http::Handler {
 public:
  PrefixStage(std::string prefix, http::Handler& next) : prefix_(std::move(prefix)), next_(next) {}

  // The decoded path loses the prefix (404 when it does not begin with it);
  // a rest without leading "/" gets one, an empty rest stays empty. The path
  // as sent is left alone.
  void serve(http::ResponseWriter& w, http::Request& r) override;

 private:
  std::string prefix_;
  http::Handler& next_;
};

}  // namespace brindlow::apiproxy
