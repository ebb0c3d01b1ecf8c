#include "platform/auth/jwt.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/base/base64.h"

namespace brindlow::auth {

Result<std::string> decodeBase64UrlRaw(std::string_view text) {
  size_t bad = 0;
  auto bytes = base64Decode(text, kBase64UrlRaw, &bad);
  if (!bytes) return Error("illegal base64 data at input byte " + std::to_string(bad));
  return *bytes;
}

Result<int64_t> idTokenExpiry(std::string_view token) {
  size_t first = token.find('.');
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return Error("ID Token is not a valid JWT");
  auto claims = decodeBase64UrlRaw(token.substr(first + 1, second - first - 1));
  if (!claims) return claims.error();
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*claims);
  } catch (const nlohmann::json::parse_error& e) {
    return Error("parsing claims: invalid JSON at byte " + std::to_string(e.byte));
  } catch (const nlohmann::json::out_of_range&) {
    // A number too large for a double ("exp":1e999).
    return Error("parsing claims: number out of range");
  }
  if (!doc.is_object()) return Error("parsing claims: the claims are not a JSON object");
  auto exp = doc.find("exp");
  if (exp == doc.end() || exp->is_null()) return std::numeric_limits<int64_t>::min();
  // An unsigned number is also an "integer" to the JSON library: asked
  // first, so that one beyond 2^63 saturates instead of wrapping negative.
  if (exp->is_number_unsigned()) {
    uint64_t v = exp->get<uint64_t>();
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(v);
  }
  if (exp->is_number_integer()) return exp->get<int64_t>();
  if (exp->is_number_float()) {
    // Saturated at the ends of 64 bits (2^63 is exact in a double).
    double v = std::trunc(exp->get<double>());
    if (v >= 0x1p63) return std::numeric_limits<int64_t>::max();
    if (v < -0x1p63) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
  }
  return Error("parsing claims: exp is not a number");
}

}  // namespace brindlow::auth
