#include "platform/auth/jwt.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace brindlow::auth {

namespace {

int urlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

Result<std::string> decodeBase64UrlRaw(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = urlValue(text[i]);
    if (v < 0) return Error("illegal base64 data at input byte " + std::to_string(i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // A lone sixth-bit character cannot end a quantum.
  if (text.size() % 4 == 1) return Error("illegal base64 data at input byte " + std::to_string(text.size() - 1));
  return out;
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
  if (exp->is_number_integer()) return exp->get<int64_t>();
  if (exp->is_number_unsigned()) {
    uint64_t v = exp->get<uint64_t>();
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(v);
  }
  if (exp->is_number_float()) {
    double v = std::trunc(exp->get<double>());
    if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
  }
  return Error("parsing claims: exp is not a number");
}

}  // namespace brindlow::auth
