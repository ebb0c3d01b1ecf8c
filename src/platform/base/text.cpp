/*
 * Trims text by three notions of blank, splits comma lists and lower-cases ASCII. The two byte-set
 * trims return views into the input through trimBytes. trimSpace walks UTF-8 white space from both
 * ends with spaceAt and spaceBefore and returns a copy.
 */
#include "platform/base/text.h"

namespace brindlow {

namespace {

std::string_view trimBytes(std::string_view text, std::string_view blanks) {
  size_t begin = text.find_first_not_of(blanks);
  // When text is empty or all blank, the result is an empty view.
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(blanks);
  return text.substr(begin, end - begin + 1);
}

// Length of the white-space character that starts at text[i], 0 when none.
size_t spaceAt(std::string_view text, size_t i) {
  // Bytes past the end read as 0, which matches no case, so a sequence cut short counts as no
  // space.
  auto byte = [&](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  unsigned c = byte(i);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && byte(i + 1) == 0x9A && byte(i + 2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && byte(i + 1) == 0x80) {
    unsigned d = byte(i + 2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && byte(i + 1) == 0x81 && byte(i + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && byte(i + 1) == 0x80 && byte(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends text at end, 0 when none.
size_t spaceBefore(std::string_view text, size_t end) {
  // Accepts a length only if the character starting there is exactly that long. For a text ending
  // in E3 80 80, len 3 matches. The view cut at end keeps spaceAt inside it.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (spaceAt(text.substr(0, end), end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trimHttpSpace(std::string_view text) { return trimBytes(text, " \t"); }

std::string_view trimLineSpace(std::string_view text) { return trimBytes(text, " \t\r\n"); }

std::string trimSpace(std::string_view text) {
  size_t begin = 0;
  while (size_t n = spaceAt(text, begin)) begin += n;
  size_t end = text.size();
  while (end > begin) {
    size_t n = spaceBefore(text, end);
    // end never passes below begin, so end - begin cannot underflow.
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return std::string(text.substr(begin, end - begin));
}

std::vector<std::string_view> splitCommas(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    size_t comma = text.find(',');
    // substr with npos takes the rest, so a last piece is always pushed, even an empty one: "a,"
    // gives {"a", ""}.
    pieces.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return pieces;
    text.remove_prefix(comma + 1);
  }
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

}  // namespace brindlow
