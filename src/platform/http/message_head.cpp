/*
 * Parses and writes HTTP/1 message heads: request and status lines, versions, Content-Length, and
 * byte checks for tokens, values and hosts. readHeaderSection takes lines from a BufferedReader
 * under one byte budget and joins folded lines to the previous value; appendHeaderFields writes a
 * Header back as wire lines.
 */
#include "platform/http/message_head.h"

#include "platform/base/quote.h"
#include "platform/base/text.h"

namespace brindlow::http {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool parseContentLength(std::string_view text, int64_t& out, size_t maxDigits) {
  // No sign or space is allowed; with maxDigits 19, "9223372036854775808" fits the uint64_t loop
  // and is then refused by the INT64_MAX check.
  if (text.empty() || text.size() > maxDigits) return false;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > static_cast<uint64_t>(INT64_MAX)) return false;
  out = static_cast<int64_t>(n);
  return true;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

bool validHeaderName(std::string_view name) { return isToken(name); }

bool validHeaderValue(std::string_view value) {
  // Control bytes other than tab, and DEL, are refused; bytes 0x80 and above pass, so UTF-8 values
  // are accepted.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

bool validHostValue(std::string_view host) {
  for (unsigned char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!$%&'()*+,-.:;=[]_~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool parseHttpVersion(std::string_view text, int& major, int& minor) {
  // Exactly "HTTP/d.d": "HTTP/1.1" gives 1 and 1, while "HTTP/10.0" fails on its length.
  if (text.size() != 8 || text.substr(0, 5) != "HTTP/") return false;
  if (!isDigit(text[5]) || text[6] != '.' || !isDigit(text[7])) return false;
  major = text[5] - '0';
  minor = text[7] - '0';
  return true;
}

bool parseRequestLine(std::string_view line, RequestLine& out) {
  // Splits at the first two spaces only, so a later space stays in the protocol part and fails the
  // version check.
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view proto = line.substr(sp2 + 1);
  if (!isToken(method)) return false;
  if (!parseHttpVersion(proto, out.major, out.minor)) return false;
  out.method = method;
  out.target = target;
  out.proto = proto;
  return true;
}

Result<void> parseStatusLine(std::string_view line, StatusLine& out) {
  auto malformed = [](std::string text) { return Error(ErrorCode::Malformed, std::move(text)); };
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return malformed("malformed HTTP response " + quote(line));
  std::string_view proto = line.substr(0, sp);
  std::string_view status = line.substr(sp + 1);
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  std::string_view code = status.substr(0, status.find(' '));
  if (code.size() != 3 || !isDigit(code[0]) || !isDigit(code[1]) || !isDigit(code[2]))
    return malformed("malformed HTTP status code " + quote(code));
  if (!parseHttpVersion(proto, out.major, out.minor)) return malformed("malformed HTTP version " + quote(proto));
  out.proto = proto;
  out.code = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  out.status = status;
  return {};
}

Result<void> readHeaderSection(BufferedReader& in, Header& header, size_t maxBytes) {
  std::string line;
  std::string name;
  std::string value;
  bool pending = false;
  size_t used = 0;
  for (;;) {
    // Once used reaches maxBytes, room stays 1, so the next line's raw length passes the limit and
    // ends in TooLarge; maxBytes 0 turns the limit off.
    size_t room = maxBytes == 0 ? 0 : (maxBytes > used ? maxBytes - used : 1);
    size_t raw = 0;
    if (auto r = in.readLine(line, room, &raw); !r) {
      if (r.code() == ErrorCode::End) return Error(ErrorCode::UnexpectedEnd, r.error().message());
      return r;
    }
    used += raw;
    if (maxBytes > 0 && used > maxBytes) return Error(ErrorCode::TooLarge, "header section too large");
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete line fold: the line continues the previous value.
      if (!pending) return Error(ErrorCode::Malformed, "malformed MIME header initial line: " + line);
      std::string_view more = trimHttpSpace(line);
      if (!more.empty()) {
        if (!value.empty()) value += ' ';
        value += more;
      }
      continue;
    }
    // A field is added only once the next line proves to be no fold, since folds can still extend
    // its value.
    if (pending) header.add(name, value);
    size_t colon = line.find(':');
    if (colon == std::string::npos) return Error(ErrorCode::Malformed, "malformed MIME header line: " + line);
    name.assign(line, 0, colon);
    // The value loses surrounding HTTP whitespace; the name is kept as sent.
    value = trimHttpSpace(std::string_view(line).substr(colon + 1));
    pending = true;
  }
  if (pending) header.add(name, value);
  return {};
}

void appendHeaderFields(std::string& out, const Header& header) {
  for (const auto& [name, value] : header.fields()) {
    out += name;
    out += ": ";
    size_t start = out.size();
    out += trimHttpSpace(value);
    for (size_t i = start; i < out.size(); ++i)
      if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    out += "\r\n";
  }
}

}  // namespace brindlow::http
