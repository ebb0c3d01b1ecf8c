#pragma once
// The expiry of an oidc id token, read from its claims (RFC 7519). The
// signature is not examined: the API server checks it; we only decide when
// to refresh.

#include <cstdint>
#include <string_view>

#include "platform/base/error.h"

namespace brindlow::auth {

// Seconds since the Unix epoch of the "exp" claim (a fraction dropped); a
// token without one counts as long expired (INT64_MIN). Errors: "ID Token is
// not a valid JWT", the base-64 decoder's text, "parsing claims: %v". No
// text holds any part of the token.
Result<int64_t> idTokenExpiry(std::string_view token);

// URL-safe base-64 without padding (RFC 4648 section 5).
Result<std::string> decodeBase64UrlRaw(std::string_view text);

}  // namespace brindlow::auth
