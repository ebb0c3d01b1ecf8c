/*
 * Guesses a content type from at most the first 512 bytes of a body. detectContentType skips
 * leading whitespace and tests the HTML tags and the XML prolog against that trimmed text. It then
 * tests the untrimmed data against kSignatures, then the MP4 box test, then kLaterSignatures, in
 * that fixed order, and the first match wins. With no match, any binary control byte in the
 * trimmed text makes the body "application/octet-stream"; otherwise it is UTF-8 plain text.
 */
#include "platform/http/sniff.h"

#include <cstdint>

namespace brindlow::http {

namespace {

bool isWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// A tag that starts HTML: matched without letter case, after leading
// whitespace, and followed by a space or ">".
bool htmlTag(std::string_view data, std::string_view tag) {
  // One byte past the tag is needed for the following space or ">", so "<P" needs at least 3
  // bytes.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    unsigned char t = static_cast<unsigned char>(tag[i]);
    // Clearing bit 0x20 folds a lowercase letter to uppercase, but only where the tag byte is a
    // letter. Other tag bytes, such as "!", "-" and the "1" of "<H1", must match exactly, so
    // "<html>" matches "<HTML".
    if (t >= 'A' && t <= 'Z') b &= 0xDF;
    if (b != t) return false;
  }
  // In range thanks to the size check above.
  char after = data[tag.size()];
  return after == ' ' || after == '>';
}

struct Masked {
  std::string_view mask;
  std::string_view pattern;
  const char* type;
};

bool masked(std::string_view data, std::string_view mask, std::string_view pattern) {
  // Pattern byte i is compared with data byte i ANDed with mask byte i. A body shorter than the
  // pattern never matches.
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i)
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i]))
      return false;
  return true;
}

using namespace std::string_view_literals;

constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR", "<P",  "<!--"};

// Signatures compared from the first byte, in the standard's order. A mask
// byte of 0 lets any byte through (the length fields of RIFF and FORM).
const Masked kSignatures[] = {
    {"\xFF\xFF\xFF\xFF\xFF"sv, "%PDF-"sv, "application/pdf"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "%!PS-Adobe-"sv, "application/postscript"},
    {"\xFF\xFF"sv, "\xFE\xFF"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFF"sv, "\xFF\xFE"sv, "text/plain; charset=utf-16le"},
    {"\xFF\xFF\xFF"sv, "\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
    // Images.
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x02\x00"sv, "image/x-icon"},
    {"\xFF\xFF"sv, "BM"sv, "image/bmp"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF87a"sv, "image/gif"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF89a"sv, "image/gif"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    {"\xFF\xFF\xFF"sv, "\xFF\xD8\xFF"sv, "image/jpeg"},
    // Audio and video.
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv, "audio/aiff"},
    {"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv, "video/avi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"},
};

// Checked after the MP4 box test.
const Masked kLaterSignatures[] = {
    {"\xFF\xFF\xFF\xFF"sv, "\x1A\x45\xDF\xA3"sv, "video/webm"},
    // Fonts.
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "application/vnd.ms-fontobject"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x01\x00\x00"sv, "font/ttf"},
    {"\xFF\xFF\xFF\xFF"sv, "OTTO"sv, "font/otf"},
    {"\xFF\xFF\xFF\xFF"sv, "ttcf"sv, "font/collection"},
    {"\xFF\xFF\xFF\xFF"sv, "wOFF"sv, "font/woff"},
    {"\xFF\xFF\xFF\xFF"sv, "wOF2"sv, "font/woff2"},
    // Archives.
    {"\xFF\xFF\xFF"sv, "\x1F\x8B\x08"sv, "application/x-gzip"},
    {"\xFF\xFF\xFF\xFF"sv, "PK\x03\x04"sv, "application/zip"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00" "asm"sv, "application/wasm"},
};

// The standard's MP4 test: an "ftyp" box whose brands include one starting
// with "mp4".
bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  // The first four bytes give the box size, big-endian: the bytes 00 00 00 18 give 24, so the
  // brands are read at offsets 8, 16 and 20.
  uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // The whole box must lie within the sniffed bytes and be a multiple of 4, because the brands are
  // read in 4-byte steps.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Offset 8 holds the major brand; the compatible brands follow from offset 16.
  for (uint32_t at = 8; at < boxSize; at += 4) {
    if (at == 12) continue;  // the minor version, not a brand
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

bool isBinaryByte(unsigned char c) {
  // Control bytes count as binary except tab, newline, form feed, carriage return and 0x1B. Bytes
  // 0x7F and above never count, so UTF-8 text passes.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string detectContentType(std::string_view data) {
  // Later bytes never affect the result, however long the body is.
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);
  size_t first = 0;
  while (first < data.size() && isWhitespace(static_cast<unsigned char>(data[first]))) ++first;
  // HTML, XML and the binary-byte scan look at the text after the whitespace. The signatures below
  // compare data from its very first byte, so leading spaces defeat them.
  std::string_view text = data.substr(first);

  for (std::string_view tag : kHtmlTags)
    if (htmlTag(text, tag)) return "text/html; charset=utf-8";
  // "<?xml" is matched case-sensitively, and nothing needs to follow it.
  if (masked(text, "\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv)) return "text/xml; charset=utf-8";
  for (const Masked& sig : kSignatures)
    if (masked(data, sig.mask, sig.pattern)) return sig.type;
  if (isMp4(data)) return "video/mp4";
  for (const Masked& sig : kLaterSignatures)
    if (masked(data, sig.mask, sig.pattern)) return sig.type;
  for (unsigned char c : text)
    if (isBinaryByte(c)) return "application/octet-stream";
  // Empty or all-whitespace input also ends here and reads as plain text.
  return "text/plain; charset=utf-8";
}

}  // namespace brindlow::http
