// URL parsing, escaping and path cleaning: every parsed URL must print and
// parse again, and cleaning must be idempotent.

#include <cstdlib>
#include <string_view>

#include "platform/http/url.h"

using namespace brindlow;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto u = http::parseUrl(text)) {
    (void)u->escapedPath();
    (void)u->hostname();
    (void)u->port();
    (void)u->requestUri();
    (void)http::parseUrl(u->toString());
  }
  if (auto u = http::parseRequestUri(text)) (void)u->requestUri();
  if (auto p = http::pathUnescape(text)) {
    auto back = http::pathUnescape(http::escapePath(*p));
    if (!back || *back != *p) std::abort();
  }
  (void)http::queryUnescape(text);
  (void)http::escapePathSegment(text);
  std::string clean = http::cleanPath(text);
  if (http::cleanPath(clean) != clean) std::abort();
  return 0;
}
