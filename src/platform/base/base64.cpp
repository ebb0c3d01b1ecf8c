/*
 * Decodes Base64 in the variants a Base64Form describes, and encodes in the standard padded form.
 * The decoder packs six bits per character into acc and emits up to three bytes at every fourth
 * counted character, passing over the form's skipped bytes without counting them. Padding shortens
 * the last quantum and must end the text.
 */
#include "platform/base/base64.h"

#include <cstdint>

namespace brindlow {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Six-bit value of c in the chosen alphabet; -1 for anything else, '=' included, which the caller
// handles.
int value(char c, bool urlSafe) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (urlSafe ? '-' : '+')) return 62;
  if (c == (urlSafe ? '_' : '/')) return 63;
  return -1;
}

std::optional<std::string> fail(size_t offset, size_t* badOffset) {
  if (badOffset) *badOffset = offset;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> base64Decode(std::string_view text, const Base64Form& form, size_t* badOffset) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int count = 0;     // characters in the current quantum
  int padding = 0;   // "=" seen in the current quantum
  size_t quantumStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (form.skipped.find(c) != std::string_view::npos) continue;
    if (count == 0) quantumStart = i;
    if (c == '=' && form.padded) {
      // Padding only in the last two places of a quantum, and nothing after it.
      if (count < 2) return fail(i, badOffset);
      ++padding;
      ++count;
    } else {
      int v = value(c, form.urlSafe);
      if (v < 0 || padding > 0) return fail(i, badOffset);
      acc = (acc << 6) | static_cast<uint32_t>(v);
      ++count;
    }
    if (count == 4) {
      // Each pad shifts acc as though it held six zero bits, so the bytes stand at fixed places:
      // "QQ==" leaves acc at 0x410, shifted by 12 to 0x410000, whose top byte is 0x41.
      acc <<= 6 * padding;
      out += static_cast<char>((acc >> 16) & 0xFF);
      if (padding < 2) out += static_cast<char>((acc >> 8) & 0xFF);
      if (padding < 1) out += static_cast<char>(acc & 0xFF);
      if (padding > 0) {
        // Padding ends the text.
        for (size_t j = i + 1; j < text.size(); ++j)
          if (form.skipped.find(text[j]) == std::string_view::npos) return fail(j, badOffset);
        return out;
      }
      acc = 0;
      count = 0;
    }
  }
  if (count == 0) return out;
  // Unpadded, a last quantum of two or three characters holds one or two
  // bytes; a single character cannot end one.
  if (form.padded || count == 1) return fail(quantumStart, badOffset);
  if (count == 2) {
    // Two characters carry 12 bits: the top eight form the byte, the low four are dropped.
    out += static_cast<char>((acc >> 4) & 0xFF);
  } else {
    // Three characters carry 18 bits: two bytes, with the low two bits dropped.
    out += static_cast<char>((acc >> 10) & 0xFF);
    out += static_cast<char>((acc >> 2) & 0xFF);
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    // One leftover byte yields two characters and "=="; two leftover bytes yield three characters
    // and "=".
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace brindlow
