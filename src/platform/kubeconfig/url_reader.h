#pragma once
// Private to kubeconfig/: the little URL reading that loading needs (the
// server address's form and scheme, the proxy URL's scheme), kept apart
// from the HTTP facility's URL type so that loading depends on nothing else.

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace brindlow::kubeconfig {

struct UrlParts {
  std::string scheme;      // lower-cased, "" for a relative reference
  std::string opaque;      // "scheme:opaque" without "//"
  bool hasAuthority = false;
  std::string userinfo;    // as written
  bool hasUserinfo = false;
  std::string host;        // "host", "host:port" or "[v6]:port" as written
  std::string rawPath;     // as written
  std::string path;        // percent-decoded
  bool hasQuery = false;   // a "?" was present
  std::string rawQuery;
  bool hasFragment = false;
  std::string rawFragment;
};

// RFC 3986 reading with the usual leniency (spaces allowed in the path);
// nullopt for control characters, a leading ":", a colon in the first segment
// of a relative path, bad userinfo, bad host characters, a non-numeric port or
// a malformed percent escape.
std::optional<UrlParts> readUrl(std::string_view text);

// The server address as loading keeps it: an absolute URL whose path is
// longer than "/" loses its query and is written in standard form; anything
// else stays exactly as written.
std::string normalizeServerAddress(const std::string& address);

// True when the address reads as a URL with a host and the scheme "https" in
// any letter case.
bool isHttpsAddress(const std::string& address);

// Success when proxyUrl is acceptable as a cluster's proxy-url, else the
// reason: "could not parse: <text>" (the text as redactPassword shows it) or
// "unsupported scheme \"x\", must be http, https, or socks5".
Result<void> checkProxyUrl(const std::string& proxyUrl);

// The URL as messages show it: a password in its user information becomes
// "xxxxx"; the user name and the rest stay as written. Also for a text that
// does not read as a URL, whose password would otherwise reach the log.
std::string redactPassword(std::string_view url);

}  // namespace brindlow::kubeconfig
