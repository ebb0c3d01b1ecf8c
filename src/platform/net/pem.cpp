#include "platform/net/pem.h"

#include "platform/base/base64.h"

namespace brindlow::net {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr size_t npos = std::string_view::npos;

bool isLineSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The line that starts at pos without its line feed and trailing blanks;
// *next receives the offset after the line feed (text.size() when none).
std::string_view lineAt(std::string_view text, size_t pos, size_t* next) {
  size_t nl = text.find('\n', pos);
  size_t end = nl == npos ? text.size() : nl;
  *next = nl == npos ? text.size() : nl + 1;
  std::string_view line = text.substr(pos, end - pos);
  while (!line.empty() && isLineSpace(line.back())) line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) { return base64Decode(text, kBase64Pem); }

std::optional<PemBlock> decodePem(std::string_view text, std::string_view* rest) {
  *rest = {};
  size_t searchFrom = 0;
  // The first "\n-----END " at or after knownEndFrom: a later search that
  // starts between the two finds the same one, which keeps a text full of
  // broken blocks from costing quadratic time.
  size_t knownEndFrom = npos;
  size_t knownEnd = npos;
  for (;;) {
    size_t begin;
    if (searchFrom == 0 && text.substr(0, kBegin.size()) == kBegin) {
      begin = 0;
    } else {
      size_t p = text.find("\n-----BEGIN ", searchFrom == 0 ? 0 : searchFrom - 1);
      if (p == npos) return std::nullopt;
      begin = p + 1;
    }
    size_t bodyStart;
    std::string_view typeLine = lineAt(text, begin + kBegin.size(), &bodyStart);
    // A broken block is passed over: the search resumes behind its BEGIN line.
    searchFrom = bodyStart;
    if (typeLine.size() < kDashes.size() || typeLine.substr(typeLine.size() - kDashes.size()) != kDashes) continue;
    std::string_view type = typeLine.substr(0, typeLine.size() - kDashes.size());

    // Header lines ("Key: value") are skipped.
    size_t pos = bodyStart;
    bool hasHeaders = false;
    for (;;) {
      if (pos >= text.size()) return std::nullopt;  // no END line can follow
      size_t next;
      std::string_view line = lineAt(text, pos, &next);
      if (line.find(':') == npos) break;
      hasHeaders = true;
      pos = next;
    }

    size_t contentEnd;
    size_t trailerStart;
    if (text.substr(pos, kEnd.size()) == kEnd) {
      contentEnd = pos;
      trailerStart = pos + kEnd.size();
    } else {
      if (knownEndFrom == npos || pos < knownEndFrom || (knownEnd != npos && pos > knownEnd)) {
        knownEndFrom = pos;
        knownEnd = text.find("\n-----END ", pos);
      }
      if (knownEnd == npos) return std::nullopt;
      contentEnd = knownEnd;
      trailerStart = knownEnd + 1 + kEnd.size();
    }
    size_t after;
    std::string_view endLine = lineAt(text, trailerStart, &after);
    if (endLine.size() != type.size() + kDashes.size() || endLine.substr(0, type.size()) != type ||
        endLine.substr(type.size()) != kDashes) {
      continue;
    }
    auto bytes = decodeBase64(text.substr(pos, contentEnd - pos));
    if (!bytes) continue;
    *rest = text.substr(after);
    return PemBlock{std::string(type), std::move(*bytes), hasHeaders};
  }
}

}  // namespace brindlow::net
