#pragma once
// URLs as the proxy sees them (RFC 3986 with the usual browser leniency):
// parsing, escaping and path helpers shared by the server, the clients and
// the proxy.

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace brindlow::http {

struct Url {
  std::string scheme;    // lower-cased
  std::string opaque;    // "scheme:opaque" forms
  std::string user;      // userinfo as sent, "" when none
  bool hasUser = false;
  std::string host;      // "host" or "host:port", "[v6]:port"
  std::string path;      // decoded
  std::string rawPath;   // as sent, only when it differs from escapePath(path)
  bool forceQuery = false;  // "?" with nothing after it
  std::string rawQuery;
  std::string fragment;  // decoded

  // The path in escaped form: rawPath when valid for path, else escapePath(path).
  std::string escapedPath() const;
  // Host without port (and without brackets for IPv6).
  std::string hostname() const;
  // Port text, "" when none.
  std::string port() const;
  // "escapedPath?rawQuery" as it goes in a request line ("/" when empty).
  std::string requestUri() const;
  // The URL in standard text form.
  std::string toString() const;
};

// Parses an absolute or relative URL. Errors read
// `parse "<text>": <reason>` (e.g. first path segment in URL cannot contain colon).
Result<Url> parseUrl(std::string_view text);

// Parses a request target (origin form, absolute form, "*"): no fragment,
// no relative paths.
Result<Url> parseRequestUri(std::string_view text);

// Percent-decoding of a path; fails on a malformed escape.
Result<std::string> pathUnescape(std::string_view text);
// Percent-decoding of a query component ("+" as space).
Result<std::string> queryUnescape(std::string_view text);
// Escaping of a query component or form value: letters, digits and "-_.~"
// stay, a space becomes "+", every other byte "%XX".
std::string queryEscape(std::string_view text);
// Escaping of a decoded path ("/" kept, reserved bytes escaped).
std::string escapePath(std::string_view path);
// Escaping of one path segment ("/" escaped too).
std::string escapePathSegment(std::string_view segment);

// Lexical path cleaning: a missing leading "/" added, "." dropped, ".." with
// the segment before it, runs of "/" collapsed, a trailing "/" of the input
// kept, "/" for an empty path. Escapes are not decoded.
std::string cleanPath(std::string_view path);
// True when cleanPath(path) == path, found without building it.
bool isCleanPath(std::string_view path);

}  // namespace brindlow::http
