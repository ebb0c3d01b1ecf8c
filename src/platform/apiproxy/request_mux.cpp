#include "platform/apiproxy/request_mux.h"

#include "platform/apiproxy/replies.h"
#include "platform/base/quote.h"
#include "platform/http/url.h"

namespace brindlow::apiproxy {

namespace {

// The decoded segments of an escaped path, leading "/" skipped: "/a/b%2Fc/"
// gives "a", "b/c", "". A segment whose escapes do not decode stays as is.
std::vector<std::string> decodedSegments(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    auto decoded = http::pathUnescape(seg);
    out.push_back(decoded.ok() ? decoded.value() : std::string(seg));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The path as the client sent it.
std::string sentPath(const http::Request& r) { return r.rawPath.empty() ? http::escapePath(r.path) : r.rawPath; }

}  // namespace

Result<void> checkApiPrefix(const std::string& prefix) {
  auto refuse = [&](const std::string& why) {
    return Error("invalid API prefix " + quote(prefix) + ": " + why);
  };
  if (prefix.empty() || prefix.front() != '/') return refuse("it must begin with \"/\"");
  if (prefix.back() != '/') return refuse("it must end with \"/\"");
  if (http::cleanPath(prefix) != prefix) {
    return refuse("it must be a clean path (no \".\" or \"..\" segment, no doubled \"/\")");
  }
  if (prefix.find_first_of(" \t{}") != std::string::npos) {
    return refuse("it must not hold a space, a tab or a brace");
  }
  if (prefix.compare(0, 4, "/api") != 0 && prefix.find('%') != std::string::npos) {
    return refuse("a prefix removed from forwarded paths must not hold \"%\"");
  }
  return {};
}

RequestMux::RequestMux(std::string prefix, http::Handler& next) : next_(next) {
  if (prefix.size() > 1) segments_ = decodedSegments(std::string_view(prefix).substr(0, prefix.size() - 1));
}

bool RequestMux::underPrefix(const std::string& escapedPath) const {
  if (escapedPath.empty() || escapedPath.front() != '/') return false;
  if (segments_.empty()) return true;
  std::vector<std::string> segs = decodedSegments(escapedPath);
  // The path's segments must start with the prefix's and go on past them:
  // the prefix's final "/" is part of what must match.
  if (segs.size() <= segments_.size()) return false;
  for (size_t i = 0; i < segments_.size(); ++i)
    if (segs[i] != segments_[i]) return false;
  return true;
}

void RequestMux::serve(http::ResponseWriter& w, http::Request& r) {
  if (r.target == "*") {
    if (r.protoMajor > 1 || (r.protoMajor == 1 && r.protoMinor >= 1)) w.header().set("Connection", "close");
    w.writeHeader(400);
    return;
  }
  std::string sent = sentPath(r);
  if (r.method == "CONNECT") {
    // The target names a host, not a path: nothing to clean or redirect.
    if (underPrefix(sent)) {
      next_.serve(w, r);
    } else {
      replyNotFound(w);
    }
    return;
  }
  auto query = [&] { return r.rawQuery.empty() ? std::string() : "?" + r.rawQuery; };
  // Most paths are clean already: no second copy of them then.
  std::string cleaned;
  const bool wasClean = http::isCleanPath(sent);
  if (!wasClean) cleaned = http::cleanPath(sent);
  const std::string& clean = wasClean ? sent : cleaned;
  bool under = underPrefix(clean);
  if (!under && clean.back() != '/' && underPrefix(clean + "/") &&
      decodedSegments(clean + "/").size() == segments_.size() + 1) {
    // The prefix named without its final "/".
    std::string target = http::cleanPath(r.path);
    if (target.back() != '/') target += '/';
    replyRedirect(w, r, http::escapePath(target) + query());
    return;
  }
  if (clean != sent) {
    replyRedirect(w, r, clean + query());
    return;
  }
  if (under) {
    next_.serve(w, r);
    return;
  }
  replyNotFound(w);
}

}  // namespace brindlow::apiproxy

