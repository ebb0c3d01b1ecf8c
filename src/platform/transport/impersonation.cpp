/*
 * Adds impersonation headers from a configuration to outgoing requests, then passes them to the
 * next round tripper. The constructor copies the user, uid and groups and escapes each extra key
 * into a header name once, so each roundTrip only copies the request and adds fields. A request
 * naming its own user passes through untouched.
 */
#include "platform/transport/impersonation.h"

#include "platform/http/header.h"
#include "platform/http/message_head.h"

namespace brindlow::transport {

namespace {

constexpr const char* kUser = "Impersonate-User";
constexpr const char* kUid = "Impersonate-Uid";
constexpr const char* kGroup = "Impersonate-Group";

}  // namespace

bool impersonationConfigured(const kubeconfig::ImpersonationConfig& config) {
  return !config.userName.empty() || !config.uid.empty() || !config.groups.empty() || !config.extra.empty();
}

std::string impersonateExtraHeaderName(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name = "Impersonate-Extra-";
  // Each byte outside the token set, and '%' itself so that escapes read back unambiguously,
  // becomes %XX: '/' (0x2F) gives c >> 4 = 2 and c & 0xf = 15, so "%2F".
  for (unsigned char c : key) {
    if (http::isTokenChar(c) && c != '%') {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += kHex[c >> 4];
      name += kHex[c & 0xf];
    }
  }
  return http::canonicalName(name);
}

ImpersonatingRoundTripper::ImpersonatingRoundTripper(const kubeconfig::ImpersonationConfig& config,
                                                     std::shared_ptr<RoundTripper> next)
    : user_(config.userName), uid_(config.uid), groups_(config.groups), next_(std::move(next)) {
  for (const auto& [key, values] : config.extra) {
    std::string name = impersonateExtraHeaderName(key);
    for (const auto& value : values) extra_.emplace_back(name, value);
  }
}

Result<std::unique_ptr<Response>> ImpersonatingRoundTripper::roundTrip(const OutboundRequest& request) {
  // The client's own user stands for its whole impersonation.
  const std::string* own = request.header.get(kUser);
  if (own && !own->empty()) return next_->roundTrip(request);
  // The request is const, so headers go on a copy; set replaces any empty Impersonate-User, while
  // add appends groups and extras after any already present.
  OutboundRequest decorated = request;
  http::Header& h = decorated.header;
  h.set(kUser, user_);
  if (!uid_.empty()) h.set(kUid, uid_);
  for (const auto& group : groups_) h.add(kGroup, group);
  for (const auto& [name, value] : extra_) h.add(name, value);
  return next_->roundTrip(decorated);
}

}  // namespace brindlow::transport
