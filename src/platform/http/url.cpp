/*
 * Parses, checks and rebuilds URLs and escapes their parts. parseUrl and parseRequestUri share
 * parseWithoutFragment. It splits off the scheme and the query, keeps opaque text or reads an
 * authority (userinfo and host), then unescapes the path. It keeps the sent path in rawPath only
 * when re-escaping the decoded path would not give it back. escape, unescape and shouldEscape
 * apply each Part's own byte rules, and the printing methods of Url use them to turn the decoded
 * fields back into text. cleanPath and isCleanPath deal with the "." and ".." segments of rooted
 * paths.
 */
#include "platform/http/url.h"

#include <vector>

#include "platform/base/quote.h"
#include "platform/base/text.h"

namespace brindlow::http {

namespace {

// Which part of a URL a text belongs to: each part escapes its own set of
// bytes (RFC 3986 section 2 and 3).
enum class Part { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Reached only for 'A' to 'F', since callers check isHex first: 'C' gives 12.
  return c - 'A' + 10;
}

bool shouldEscape(unsigned char c, Part part) {
  // Letters and digits are never escaped, in any part.
  if (isAlnum(c)) return false;
  if (part == Part::Host || part == Part::Zone) {
    // Sub-delims, ":" and the brackets of IP literals stay; so do the bytes
    // some name services accept in host names.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default: break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    // Hosts and zones reach this point only with "/", "?" and "@", since they kept the rest of
    // this set above. Those three fall to the default and are escaped.
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (part) {
        // The path is handled as a whole, so "/", ";" and "," may stay; only
        // "?" would change its meaning.
        case Part::Path: return c == '?';
        // A segment also escapes "/", ";" and ",", so it cannot split into several segments once
        // joined into a path.
        case Part::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        // In user and password, "@", "/", "?" and ":" are escaped, because they end those fields;
        // "$", "&", "+", ",", ";" and "=" stay as they are.
        case Part::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::QueryComponent: return true;
        case Part::Fragment: return false;
        default: break;
      }
      break;
    default: break;
  }
  // A fragment keeps the whole reserved set above plus these four bytes; a space still becomes
  // "%20".
  if (part == Part::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
      default: break;
    }
  }
  return true;
}

std::string escapeError(std::string_view s) { return "invalid URL escape " + quote(s); }

Result<std::string> unescape(std::string_view s, Part part) {
  bool plusIsSpace = part == Part::QueryComponent;
  size_t escapes = 0;
  // The first pass only validates, so a bad escape fails before anything is built. It also counts
  // the escapes, which lets unchanged text skip the copy.
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      ++escapes;
      // A "%" needs two hex digits after it. "%4" at the end fails, and so does "%zz"; the error
      // quotes up to three bytes starting at the "%".
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return Error(escapeError(s.substr(i, 3)));
      }
      std::string_view esc = s.substr(i, 3);
      // Only bytes of UTF-8 sequences may be escaped in a host name (RFC 6874
      // adds "%25" before a zone).
      if (part == Part::Host && unhex(s[i + 1]) < 8 && esc != "%25") return Error(escapeError(esc));
      if (part == Part::Zone) {
        unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        // In a zone, the decoded byte must be a space or a byte the host keeps unescaped. "%25"
        // itself is always allowed.
        if (esc != "%25" && v != ' ' && shouldEscape(v, Part::Host)) return Error(escapeError(esc));
      }
      i += 3;
    } else {
      // Unescaped host bytes are checked as well. Bytes of 0x80 and above pass as parts of UTF-8
      // sequences.
      if ((part == Part::Host || part == Part::Zone) && c < 0x80 && shouldEscape(c, part)) {
        return Error("invalid character " + quote(s.substr(i, 1)) + " in host name");
      }
      ++i;
    }
  }
  // With nothing to decode, the text comes back as it is. In a query component, a "+" still forces
  // the second pass.
  if (escapes == 0 && (!plusIsSpace || s.find('+') == std::string_view::npos)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // The first pass proved that each "%" has two hex digits after it, so s[i + 1] and s[i + 2]
      // exist here.
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string escape(std::string_view s, Part part) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!shouldEscape(c, part)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && part == Part::QueryComponent) {
      out += '+';
    } else {
      out += '%';
      // High nibble, then low nibble, in uppercase hex: a space outside a query becomes "%20".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// True when s is a valid escaped form for the part: every byte either
// allowed unescaped or a "%".
bool validEncoded(std::string_view s, Part part) {
  // The listed bytes and "%" pass in every part. A "%" is not checked here for the hex digits that
  // should follow it.
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (shouldEscape(c, part)) return false;
    }
  }
  return true;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  // The port may be empty, or ":" followed only by digits: ":" and ":8080" pass, ":80a" fails.
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool hasControlByte(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // The last "]", so any port after the bracket is what remains.
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return Error("invalid port " + quote(colonPort) + " after host");
    // RFC 6874: "%25" introduces the zone of a scoped address.
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Part::Host);
      if (!h1.ok()) return h1.error();
      auto h2 = unescape(host.substr(zone, close - zone), Part::Zone);
      if (!h2.ok()) return h2.error();
      // The closing bracket and the port are decoded as host text too, so they must also pass the
      // host's byte rules.
      auto h3 = unescape(host.substr(close), Part::Host);
      if (!h3.ok()) return h3.error();
      // The decoded pieces are joined: "[fe80::1%25en0]:80" gives "[fe80::1%en0]:80".
      return h1.value() + h2.value() + h3.value();
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return Error("invalid port " + quote(colonPort) + " after host");
  }
  // A plain host with its port, or an IPv6 literal without a zone, is decoded whole; its brackets
  // and ":" are kept bytes.
  return unescape(host, Part::Host);
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    // "%" is allowed here; whether its escapes are well formed is checked by unescape below.
    if (std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// Splits "scheme:rest"; no scheme when the text does not start with one.
Result<std::pair<std::string, std::string_view>> splitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A digit, "+", "-" or "." as the first byte means there is no scheme, and the whole text is
      // the rest.
      if (i == 0) return std::pair<std::string, std::string_view>{"", raw};
      continue;
    }
    if (c == ':') {
      // ":x" starts with the colon and has an empty scheme, which is an error rather than a path.
      if (i == 0) return Error("missing protocol scheme");
      std::string scheme = lowerAscii(raw.substr(0, i));
      return std::pair<std::string, std::string_view>{scheme, raw.substr(i + 1)};
    }
    break;  // any other byte: no scheme
  }
  return std::pair<std::string, std::string_view>{"", raw};
}

Result<Url> parseWithoutFragment(std::string_view raw, bool viaRequest) {
  // Control bytes (below 0x20, or 0x7F) anywhere in the text fail before any splitting.
  if (hasControlByte(raw)) return Error("net/url: invalid control character in URL");
  if (raw.empty() && viaRequest) return Error("empty url");
  Url url;
  // A bare "*" becomes the path as it is, with no other parsing.
  if (raw == "*") {
    url.path = "*";
    return url;
  }
  auto scheme = splitScheme(raw);
  if (!scheme.ok()) return scheme.error();
  url.scheme = std::move(scheme.value().first);
  std::string_view rest = scheme.value().second;

  size_t question = rest.find('?');
  // The query starts at the first "?", so "/a?b?c" has rawQuery "b?c". A "?" as the last byte sets
  // forceQuery with an empty rawQuery, so "/a?" prints back as "/a?".
  if (question != std::string_view::npos && question == rest.size() - 1) {
    url.forceQuery = true;
    rest.remove_suffix(1);
  } else if (question != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      // "mailto:x", "localhost:8080/": the scheme's own syntax.
      url.opaque = std::string(rest);
      return url;
    }
    // Besides "*", a request target must be absolute or start with "/".
    if (viaRequest) return Error("invalid URI for request");
    // "host:port/x" would read as a scheme; refuse it rather than guess.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error("first path segment in URL cannot contain colon");
    }
  }

  // An authority follows "//" after a scheme. Without a scheme it does so only outside requests
  // and never for "///": in a request, "//x/y" is a path.
  bool withAuthority = rest.substr(0, 2) == "//" &&
                       (!url.scheme.empty() || (!viaRequest && rest.substr(0, 3) != "///"));
  if (withAuthority) {
    std::string_view authority = rest.substr(2);
    rest = {};
    // The authority ends at its first "/", which begins the path.
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view hostPart = authority;
    // The last "@" splits, so "a@b@host" has the userinfo "a@b".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo)) return Error("net/url: invalid userinfo");
      // The parts must decode, though they are kept as sent.
      size_t colon = userinfo.find(':');
      auto name = unescape(userinfo.substr(0, colon), Part::UserPassword);
      if (!name.ok()) return name.error();
      if (colon != std::string_view::npos) {
        auto password = unescape(userinfo.substr(colon + 1), Part::UserPassword);
        if (!password.ok()) return password.error();
      }
      // The user is kept escaped, as sent. hasUser is set even when the user is empty, as in
      // "//@h".
      url.user = std::string(userinfo);
      url.hasUser = true;
      hostPart = authority.substr(at + 1);
    }
    auto host = parseHost(hostPart);
    if (!host.ok()) return host.error();
    url.host = std::move(host.value());
  }

  auto path = unescape(rest, Part::Path);
  if (!path.ok()) return path.error();
  url.path = std::move(path.value());
  // rawPath is kept only when escaping does not reproduce the sent text: "/a%2Fb" decodes to
  // "/a/b", which escapes to "/a/b", so rawPath keeps "/a%2Fb".
  if (escape(url.path, Part::Path) != rest) url.rawPath = std::string(rest);
  return url;
}

Error parseError(std::string_view text, const Error& reason) {
  return Error("parse " + quote(text) + ": " + reason.what());
}

}  // namespace

std::string Url::escapedPath() const {
  // rawPath is used only while it is valid and still decodes to path. After path alone changes,
  // the output falls back to re-escaping.
  if (!rawPath.empty() && validEncoded(rawPath, Part::Path)) {
    auto decoded = unescape(rawPath, Part::Path);
    if (decoded.ok() && decoded.value() == path) return rawPath;
  }
  // Needed because escape would turn "*" into "%2A".
  if (path == "*") return "*";
  return escape(path, Part::Path);
}

namespace {

// Splits "host:port" at a valid port; brackets of an IPv6 literal removed.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view hostPort) {
  std::string_view host = hostPort, port;
  if (size_t colon = hostPort.rfind(':');
      colon != std::string_view::npos && validOptionalPort(hostPort.substr(colon))) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

}  // namespace

std::string Url::hostname() const { return std::string(splitHostPort(host).first); }

std::string Url::port() const { return std::string(splitHostPort(host).second); }

std::string Url::requestUri() const {
  std::string out = opaque;
  if (out.empty()) {
    out = escapedPath();
    // An empty path is requested as "/".
    if (out.empty()) out = "/";
  } else if (out.compare(0, 2, "//") == 0) {
    out = scheme + ":" + out;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  return out;
}

std::string Url::toString() const {
  std::string out;
  if (!opaque.empty()) {
    out = scheme + ":" + opaque;
  } else {
    if (!scheme.empty()) out = scheme + ":";
    if (!scheme.empty() || !host.empty() || hasUser) {
      // "//" is written only when there is a host, path or user: a URL with only a scheme prints
      // as "http:".
      if (!host.empty() || !path.empty() || hasUser) out += "//";
      if (hasUser) out += user + "@";
      if (!host.empty()) out += escape(host, Part::Host);
    }
    std::string p = escapedPath();
    // A relative path after a host gets a "/", so "h" and "p" do not run together.
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // A relative path whose first segment holds ":" would read as a scheme.
      std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      // "a:b" prints as "./a:b", so the output does not parse as the scheme "a".
      if (segment.find(':') != std::string_view::npos) out = "./";
    }
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + escape(fragment, Part::Fragment);
  return out;
}

Result<Url> parseUrl(std::string_view text) {
  // The fragment is split at the first "#" before parsing, so the path and query never see it.
  size_t hash = text.find('#');
  std::string_view withoutFragment = text.substr(0, hash);
  auto url = parseWithoutFragment(withoutFragment, false);
  if (!url.ok()) return parseError(withoutFragment, url.error());
  if (hash != std::string_view::npos) {
    auto fragment = unescape(text.substr(hash + 1), Part::Fragment);
    // Here the error quotes the whole text, fragment included.
    if (!fragment.ok()) return parseError(text, fragment.error());
    url.value().fragment = std::move(fragment.value());
  }
  return url;
}

// No fragment is split off: a "#" stays in the path or the query.
Result<Url> parseRequestUri(std::string_view text) {
  auto url = parseWithoutFragment(text, true);
  if (!url.ok()) return parseError(text, url.error());
  return url;
}

Result<std::string> pathUnescape(std::string_view text) { return unescape(text, Part::PathSegment); }

Result<std::string> queryUnescape(std::string_view text) { return unescape(text, Part::QueryComponent); }

std::string queryEscape(std::string_view text) { return escape(text, Part::QueryComponent); }

std::string escapePath(std::string_view path) { return escape(path, Part::Path); }

std::string escapePathSegment(std::string_view segment) { return escape(segment, Part::PathSegment); }

bool isCleanPath(std::string_view path) {
  // Clean means rooted, with no "." or ".." segment and no empty segment except a trailing one:
  // "/a/b/" is clean, "/a//b" is not.
  if (path.empty() || path.front() != '/') return false;
  std::string_view rest = path.substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;  // the last may be empty: a trailing "/"
    if (seg.empty()) return false;
    rest.remove_prefix(slash + 1);
  }
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  // Segments of the rooted path, "." and ".." resolved; ".." at the root stays
  // at the root. Built in the result itself: ".." cuts its last segment.
  std::string out;
  out.reserve(path.size() + 1);
  size_t i = 0;
  while (i < path.size()) {
    size_t slash = path.find('/', i);
    size_t end = slash == std::string_view::npos ? path.size() : slash;
    std::string_view seg = path.substr(i, end - i);
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      // ".." cuts the last segment: "/a/b" becomes "/a", and "/a" becomes "". At the root there is
      // nothing to cut.
      if (!out.empty()) out.resize(out.rfind('/'));
    } else {
      out += '/';
      out += seg;
    }
    i = end + 1;
  }
  // An empty result becomes "/", and a trailing "/" in the input is kept: "a/b/../c/" gives
  // "/a/c/".
  if (out.empty() || path.back() == '/') out += '/';
  return out;
}

}  // namespace brindlow::http
