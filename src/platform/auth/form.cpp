/*
 * Turns a sorted map into an ampersand-joined form text and parses such text back into a map,
 * escaping and unescaping each key and value with the HTTP URL helpers.
 */
#include "platform/auth/form.h"

#include "platform/http/url.h"

namespace brindlow::auth {

std::string encodeForm(const std::map<std::string, std::string>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += http::queryEscape(k) + "=" + http::queryEscape(v);
  }
  return out;
}

Result<std::map<std::string, std::string>> parseForm(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2", are skipped.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = http::queryUnescape(pair.substr(0, eq));
    if (!key) return key.error();
    // A pair without '=' gives an empty value: "flag" becomes {"flag", ""}.
    auto value = http::queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return value.error();
    out.emplace(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace brindlow::auth
