#include "platform/base/quote.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <cstdio>

#include "platform/base/utf8.h"

namespace brindlow {

namespace {

// Letters, marks, numbers, punctuation, symbols and the ASCII space. Every
// other character (controls, format characters such as U+200B or the bidi
// overrides, other spaces, unassigned and private-use code points) would be
// invisible or would reorder the line, so it is escaped.
bool isPrintable(uint32_t cp) {
  if (cp == ' ') return true;
  constexpr uint32_t kPrintable = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & kPrintable) != 0;
}

}  // namespace

std::string escapeQuoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  char buf[16];
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t len = decodeUtf8(text, i, cp);
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintable(cp)) {
          out.append(text.substr(i, len));
        } else if (cp < 0x80) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
          out += buf;
        } else if (cp < 0x10000) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
          out += buf;
        }
    }
    i += len;
  }
  return out;
}

std::string quote(std::string_view text) { return "\"" + escapeQuoted(text) + "\""; }

}  // namespace brindlow
