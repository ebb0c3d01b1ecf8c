/*
 * Cleans an install hint by decoding it as UTF-8 with ICU and replacing each character outside the
 * kept categories with its "U+" code point.
 */
#include "platform/kubeconfig/install_hint.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>

namespace brindlow::kubeconfig {

std::string cleanInstallHint(std::string_view hint) {
  constexpr uint32_t kKept = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK | U_GC_Z_MASK;
  std::string out;
  out.reserve(hint.size());
  const auto* s = reinterpret_cast<const uint8_t*>(hint.data());
  int32_t length = static_cast<int32_t>(hint.size());
  for (int32_t i = 0; i < length;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // Every invalid sequence is written as U+FFFD's three bytes. A literal U+FFFD in the input is
    // copied unchanged.
    if (c < 0) c = 0xFFFD;  // an invalid sequence reads as the replacement character
    if ((U_GET_GC_MASK(c) & kKept) != 0 || (c >= 0x09 && c <= 0x0D)) {
      if (c == 0xFFFD && hint.substr(start, i - start) != "\xEF\xBF\xBD") {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(hint.substr(start, i - start));
      }
    } else {
      char buf[16];
      // "%04X" gives at least four digits: ESC (0x1B) becomes "U+001B".
      std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

}  // namespace brindlow::kubeconfig
