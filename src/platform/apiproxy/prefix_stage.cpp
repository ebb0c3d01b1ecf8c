/*
 * Strips the configured prefix from the decoded request path before passing the request to the
 * next handler, and answers 404 when the path lies outside the prefix.
 */
#include "platform/apiproxy/prefix_stage.h"

#include "platform/apiproxy/replies.h"

namespace brindlow::apiproxy {

bool prefixRemoved(const std::string& prefix) { return prefix.compare(0, 4, "/api") != 0; }

void PrefixStage::serve(http::ResponseWriter& w, http::Request& r) {
  if (r.path.compare(0, prefix_.size(), prefix_) != 0) {
    replyNotFound(w);
    return;
  }
  // In place: the string keeps its block.
  r.path.erase(0, prefix_.size());
  // With prefix "/k8s/", "/k8s/pods" becomes "pods" and then "/pods".
  if (!r.path.empty() && r.path.front() != '/') r.path.insert(r.path.begin(), '/');
  next_.serve(w, r);
}

}  // namespace brindlow::apiproxy
