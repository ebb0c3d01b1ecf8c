#pragma once
// Reading UTF-8 one character at a time.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brindlow {

// Decodes the sequence at text[i] into cp and returns its length in bytes;
// 0 when it is invalid (a stray or truncated sequence, an overlong form, a
// surrogate or a value above U+10FFFF), cp then undefined.
size_t decodeUtf8(std::string_view text, size_t i, uint32_t& cp);

}  // namespace brindlow
