/*
 * Splits a request target into decoded path, raw path, raw query and host. parseHost checks the
 * port shape and the allowed bytes, then decodes the authority with its port kept;
 * escapeTargetPath gives the standard escaping that parseRequestTarget compares with the sent path
 * to decide whether rawPath is needed.
 */
#include "platform/http/request_target.h"

namespace brindlow::http {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every '%' needs two hex digits: "%41" becomes "A", while a trailing "%4" or "%zz" fails.
bool unescapePercent(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]);
    int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return true;
}

// Bytes allowed unescaped in a host: letters, digits and the sub-delimiters
// plus ":[]<>\"" that IPv6 literals and lenient clients use.
bool hostByte(unsigned char c) {
  if (isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c)) || c >= 0x80) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"%").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (char c : colonPort.substr(1))
    if (!isDigit(c)) return false;
  return true;
}

// Only what follows the last colon, or the ']' of a bracketed literal, is checked as a port:
// "h:80" and "h:" pass, "h:x" and "[::1]x" fail.
bool parseHost(std::string_view host, std::string& out) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    if (!validPort(host.substr(close + 1))) return false;
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validPort(host.substr(colon))) return false;
  }
  for (unsigned char c : host)
    if (!hostByte(c)) return false;
  return unescapePercent(host, out);
}

}  // namespace

std::string escapeTargetPath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    bool keep = isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c)) ||
                std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // Uppercase hex digits: a space becomes "%20", a byte 0xC3 becomes "%C3".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool parseRequestTarget(std::string_view target, bool authorityForm, RequestTarget& out) {
  out = RequestTarget();
  for (unsigned char c : target)
    if (c < 0x20 || c == 0x7f) return false;
  if (target == "*") {
    out.path = "*";
    return true;
  }
  std::string_view rest = target;
  if (authorityForm) {
    // CONNECT host:port: an authority and nothing else that matters.
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    return parseHost(authority, out.host);
  }
  // The query is cut before any form is recognised, so a target of only "?q" has no path and fails
  // as a scheme-less absolute form.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    out.rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    // Absolute form: scheme ":" ...
    size_t i = 0;
    while (i < rest.size() && (isAlpha(rest[i]) || (i > 0 && (isDigit(rest[i]) || rest[i] == '+' ||
                                                              rest[i] == '-' || rest[i] == '.'))))
      ++i;
    // A scheme is a letter, then letters, digits, '+', '-' or '.', ended by ':'.
    if (i == 0 || i >= rest.size() || rest[i] != ':') return false;
    rest = rest.substr(i + 1);
    if (rest.substr(0, 2) == "//") {
      rest = rest.substr(2);
      size_t slash = rest.find('/');
      std::string_view authority = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
      if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
      if (!parseHost(authority, out.host)) return false;
    } else if (rest.empty() || rest[0] != '/') {
      // An opaque target ("scheme:opaque"): no path to decode.
      return true;
    }
  }
  if (!unescapePercent(rest, out.path)) return false;
  // rawPath keeps what decoding lost: "/a%2Fb" decodes to "/a/b", which re-escapes to itself, so
  // rawPath is "/a%2Fb"; "/a%20b" re-escapes identically and leaves it empty.
  if (escapeTargetPath(out.path) != rest) out.rawPath = rest;
  return true;
}

}  // namespace brindlow::http
