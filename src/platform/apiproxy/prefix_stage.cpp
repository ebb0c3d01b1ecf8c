#include "platform/apiproxy/prefix_stage.h"

#include "platform/apiproxy/replies.h"

namespace brindlow::apiproxy {

bool prefixRemoved(const std::string& prefix) { return prefix.compare(0, 4, "/api") != 0; }

void PrefixStage::serve(http::ResponseWriter& w, http::Request& r) {
  if (r.path.compare(0, prefix_.size(), prefix_) != 0) {
    replyNotFound(w);
    return;
  }
  std::string rest = r.path.substr(prefix_.size());
  if (!rest.empty() && rest.front() != '/') rest.insert(rest.begin(), '/');
  r.path = std::move(rest);
  next_.serve(w, r);
}

}  // namespace brindlow::apiproxy
