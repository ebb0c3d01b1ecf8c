#pragma once
// The request target of a request line, split into what the handler sees.
// Kept private to the server: the shared URL helpers live in url.h.

#include <string>
#include <string_view>

namespace brindlow::http {

struct RequestTarget {
  std::string path;      // decoded; "*" for the asterisk form
  std::string rawPath;   // as sent, only when it differs from the standard escaping of path
  std::string rawQuery;  // after "?", as sent
  std::string host;      // authority of an absolute or authority form
};

// Origin form ("/p?q"), absolute form ("http://h/p"), "*", or with
// authorityForm the bare "host:port" of CONNECT. False when the target does
// not parse (control bytes, bad escapes, bad host or port, no scheme).
bool parseRequestTarget(std::string_view target, bool authorityForm, RequestTarget& out);

// The standard escaping of a decoded path: bytes other than letters, digits,
// "-_.~" and "$&+,/:;=@" are written as %XX.
std::string escapeTargetPath(std::string_view path);

}  // namespace brindlow::http
