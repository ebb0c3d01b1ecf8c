#include "platform/apiproxy/forwarding_location.h"

namespace brindlow::apiproxy {

Result<http::Url> parseForwardingLocation(std::string_view serverAddress) {
  std::string text(serverAddress);
  // The "/" makes the base path a directory; for an address with a query or
  // fragment and no path it lands in those instead, and the path stays empty.
  if (text.empty() || text.back() != '/') text += '/';
  return http::parseUrl(text);
}

Result<http::Url> normalizeForwardingLocation(const http::Url& location) {
  auto again = http::parseUrl(location.toString());
  if (!again.ok()) return again.error();
  if (again.value().scheme.empty()) again.value().scheme = "http";
  return again;
}

std::string joinPath(std::string_view base, std::string_view path) {
  if (path.empty()) return std::string(base);
  bool baseSlash = !base.empty() && base.back() == '/';
  bool pathSlash = path.front() == '/';
  if (baseSlash && pathSlash) path.remove_prefix(1);
  std::string out;
  out.reserve(base.size() + path.size() + 1);
  out += base;
  if (!baseSlash && !pathSlash) out += '/';
  out += path;
  return out;
}

}  // namespace brindlow::apiproxy
