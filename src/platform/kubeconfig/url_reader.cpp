/*
 * A small RFC 3986 reader and the few uses loading makes of it. readUrl peels off the fragment,
 * then the scheme, then the query, then an authority split into userinfo and host, and keeps the
 * path in raw and percent-decoded form. The character-class helpers above it do the validation at
 * each step. normalizeServerAddress, isHttpsAddress and checkProxyUrl all go through readUrl.
 * redactPassword works on the raw text, so it also covers strings that readUrl refuses.
 */
#include "platform/kubeconfig/url_reader.h"

#include <cctype>

#include "platform/base/quote.h"
#include "platform/base/text.h"

namespace brindlow::kubeconfig {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// Only called on characters that isHex accepted. Letters of either case map through tolower, so
// 'b' and 'B' both give 11.
int hexValue(char c) { return isDigit(c) ? c - '0' : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10); }

bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Every "%" starts a two-digit hex escape.
bool escapesValid(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The i + 2 >= size test refuses a "%" with fewer than two characters after it, such as "a%4"
    // or a trailing "%".
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Assumes escapesValid already passed. Each "%XY" becomes one byte, so "a%20b" gives "a b".
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// RFC 3986 pchar and "/": what may stand in a path unescaped.
bool pathCharOk(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/'; }

// Each byte outside pathCharOk becomes "%" and two upper-case hex digits, high nibble first, so a
// space (0x20) gives "%20". Each byte of a multi-byte UTF-8 character is escaped separately.
std::string escapePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    if (pathCharOk(c)) {
      out += c;
    } else {
      unsigned char b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// The path as written when it is already in escaped form, else escaped anew.
std::string escapedPath(const UrlParts& u) {
  // A raw path holding only allowed characters and "%" is kept, so existing escapes keep their
  // spelling. A single stray character, such as a space, makes the whole decoded path be
  // re-escaped.
  for (char c : u.rawPath)
    if (!pathCharOk(c) && c != '%') return escapePath(u.path);
  return u.rawPath;
}

bool userinfoValid(std::string_view s) {
  for (char c : s)
    if (!(isUnreserved(c) || isSubDelim(c) || c == ':' || c == '%' || c == '@')) return false;
  return escapesValid(s);
}

bool portValid(std::string_view s) {
  // empty, or ":" and digits
  if (s.empty()) return true;
  if (s[0] != ':') return false;
  for (size_t i = 1; i < s.size(); ++i)
    if (!isDigit(s[i])) return false;
  return true;
}

bool hostValid(std::string_view host) {
  // For a bracketed IPv6 host, only the text after "]" may be a port. Otherwise the last colon
  // starts it, so "h:80" passes and "h:8x" fails.
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    if (!portValid(host.substr(close + 1))) return false;
  } else {
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos && !portValid(host.substr(colon))) return false;
  }
  for (char c : host) {
    // Bytes at or above 0x80 pass unchecked, so non-ASCII host names are accepted as written.
    if (static_cast<unsigned char>(c) >= 0x80) continue;
    if (!(isUnreserved(c) || isSubDelim(c) || c == ':' || c == '[' || c == ']' || c == '%' || c == '<' ||
          c == '>' || c == '"'))
      return false;
  }
  return escapesValid(host);
}

}  // namespace

std::optional<UrlParts> readUrl(std::string_view text) {
  // Any control byte anywhere, tab and newline included, refuses the whole text before parsing
  // starts.
  for (char c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return std::nullopt;
  }
  UrlParts u;
  std::string_view rest = text;

  // The fragment is cut first because "#" ends everything else, so a "?" or "/" after it stays in
  // the fragment.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.hasFragment = true;
    u.rawFragment = std::string(rest.substr(hash + 1));
    if (!escapesValid(u.rawFragment)) return std::nullopt;
    rest = rest.substr(0, hash);
  }

  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // A digit, "+", "-" or "." can continue a scheme but not start one. So "1a:b" has no scheme,
      // and is later refused as a relative path with a colon in its first segment.
      if (i == 0) break;
      continue;
    }
    // Only a ":" reached through scheme characters ends a scheme. In "a/b:c" the "/" breaks the
    // loop first, and the text stays a relative path.
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      u.scheme += lowerAscii(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }

  size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    u.hasQuery = true;
    u.rawQuery = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  // With a scheme and no leading "/", the rest is opaque and is not parsed further. For example,
  // "mailto:a@b" gives opaque "a@b".
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // A relative path whose first segment holds a colon would read as a scheme.
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) return std::nullopt;
  }

  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    u.hasAuthority = true;
    // The last "@" splits userinfo from host, so an "@" inside the userinfo is accepted. The
    // authority ends at the first "/", since "?" and "#" were already removed.
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      u.hasUserinfo = true;
      u.userinfo = std::string(authority.substr(0, at));
      if (!userinfoValid(u.userinfo)) return std::nullopt;
      authority = authority.substr(at + 1);
    }
    if (!hostValid(authority)) return std::nullopt;
    u.host = std::string(authority);
  }

  if (!escapesValid(rest)) return std::nullopt;
  u.rawPath = std::string(rest);
  u.path = unescape(rest);
  return u;
}

std::string normalizeServerAddress(const std::string& address) {
  auto u = readUrl(address);
  if (!u || u->scheme.empty() || u->path.size() <= 1) return address;
  std::string out = u->scheme + ":";
  if (u->hasAuthority || !u->host.empty()) {
    out += "//";
    if (u->hasUserinfo) out += u->userinfo + "@";
    out += u->host;
  }
  out += escapedPath(*u);
  if (u->hasFragment) out += "#" + u->rawFragment;
  return out;
}

bool isHttpsAddress(const std::string& address) {
  auto u = readUrl(address);
  return u && u->scheme == "https" && !u->host.empty();
}

Result<void> checkProxyUrl(const std::string& proxyUrl) {
  auto u = readUrl(proxyUrl);
  // redactPassword works without a successful parse, so it can still hide a password in text that
  // readUrl refused.
  if (!u) return Error("could not parse: " + redactPassword(proxyUrl));
  if (u->scheme != "http" && u->scheme != "https" && u->scheme != "socks5")
    return Error("unsupported scheme " + quote(u->scheme) + ", must be http, https, or socks5");
  return {};
}

std::string redactPassword(std::string_view url) {
  // The authority follows "scheme://" or "//"; a text without either starts
  // with it, as a proxy address is often written ("user:pw@proxy:3128").
  size_t start = 0;
  size_t slashes = url.find("//");
  if (slashes != std::string_view::npos) {
    std::string_view before = url.substr(0, slashes);
    // Text before "//" counts as a scheme only if it is empty, or is a letter followed by scheme
    // characters and a final ":". In "user:pw@h//x" the "//" therefore marks no authority, and the
    // search starts at 0.
    bool scheme = before.empty() || (before.size() > 1 && before.back() == ':' && isAlpha(before[0]));
    for (size_t i = 0; scheme && i + 1 < before.size(); ++i) {
      char c = before[i];
      scheme = isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
    }
    if (scheme) start = slashes + 2;
  }
  // The user information runs to the last "@", so that a password holding an
  // unescaped "/", "?", "#" or "@" is hidden whole, even where that makes the
  // text no URL.
  size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "xxxxx" + std::string(url.substr(at));
}

}  // namespace brindlow::kubeconfig
