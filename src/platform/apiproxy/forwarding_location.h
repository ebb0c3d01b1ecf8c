#pragma once
// Where forwarded requests go: the API server's URL from the client
// configuration, and the joining of its path with a request's path.

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/url.h"

namespace brindlow::apiproxy {

// The server address with "/" appended unless it ends in one, parsed as a URL.
// The parse error is returned unchanged (a "host:port" without scheme fails
// here: its first path segment holds a colon).
Result<http::Url> parseForwardingLocation(std::string_view serverAddress);

// The location's text parsed once more, with "http" when it has no scheme.
Result<http::Url> normalizeForwardingLocation(const http::Url& location);

// base and path joined with exactly one "/" at the seam; base alone when path
// is empty. Both escaped or both decoded.
std::string joinPath(std::string_view base, std::string_view path);

}  // namespace brindlow::apiproxy
