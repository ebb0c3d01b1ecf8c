/*
 * Decides whether a connection to the API server goes through a proxy, and which one.
 * parseProxyUrl turns a URL into a ProxyTarget. NoProxyList and CidrList match hosts against a
 * NO_PROXY text. EnvironmentProxies combines the environment variables with both to choose a proxy
 * per request. IP addresses are compared as 16-byte IPv6 values, with IPv4 in mapped form, so
 * parseIp, parseCidr and prefixMatch handle both families the same way. The environment is read
 * once per process, through environmentProxies.
 */
#include "platform/transport/proxy.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/base/quote.h"
#include "platform/base/text.h"
#include "platform/http/url.h"
#include "platform/net/dial.h"
#include "platform/transport/basic.h"

namespace brindlow::transport {

namespace {

// The upper-case name wins only when it is set and non-empty; otherwise the lower-case one is
// used, and "" when neither is set.
std::string getenvAny(const char* upper, const char* lowerName) {
  const char* v = std::getenv(upper);
  if (v && *v) return v;
  v = std::getenv(lowerName);
  return v ? v : "";
}

// IPv4 addresses in their IPv6-mapped form, so one comparison serves both.
bool parseIp(std::string_view text, unsigned char out[16], int* family) {
  std::string s(text);
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, v4, 4);
    *family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), out) == 1) {
    *family = AF_INET6;
    return true;
  }
  return false;
}

bool parseCidr(std::string_view text, unsigned char out[16], int* family, int* bits) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  if (!parseIp(text.substr(0, slash), out, family)) return false;
  std::string_view n = text.substr(slash + 1);
  if (n.empty() || n.size() > 3) return false;
  int v = 0;
  for (char c : n) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // The prefix is limited to 3 digits, so v stays at most 999 before this range check.
  int max = *family == AF_INET ? 32 : 128;
  if (v > max) return false;
  *bits = *family == AF_INET ? v + 96 : v;
  return true;
}

bool prefixMatch(const unsigned char a[16], const unsigned char b[16], int bits) {
  // Whole bytes are compared first, then the leading bits of the next byte. Example: 100 bits
  // gives full 12, rest 4 and mask 0xf0. When bits is a multiple of 8, such as 128, the byte past
  // the prefix is never read.
  int full = bits / 8;
  if (std::memcmp(a, b, static_cast<size_t>(full)) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

bool isLoopback(const unsigned char ip[16], int family) {
  // For IPv4, byte 12 is the first octet, so any 127.x.x.x counts. For IPv6 only ::1 counts.
  if (family == AF_INET) return ip[12] == 127;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip, one, 16) == 0;
}

std::string defaultPort(const std::string& scheme) {
  if (scheme == "https") return "443";
  if (scheme == "socks5") return "1080";
  return "80";
}

// The reason of a URL parse error without the text it quotes.
std::string parseReason(const Error& e, std::string_view text) {
  std::string msg = e.message();
  std::string prefix = "parse " + quote(text) + ": ";
  // The error would quote the input, which may contain a password. So only the text after 'parse
  // "<text>": ' is kept, or a fixed reason when the message has another form.
  if (msg.rfind(prefix, 0) == 0) return msg.substr(prefix.size());
  return "invalid URL";
}

}  // namespace

std::string ProxyTarget::basicAuthorization() const {
  if (!hasCredentials) return "";
  return basicAuthorizationValue(username, password);
}

std::string ProxyTarget::poolKey() const {
  std::string key = scheme + "://" + host;
  // A NUL separates user and password, so user "a:b" with password "c" and user "a" with password
  // "b:c" get different keys.
  if (hasCredentials) key += "|" + username + '\0' + password;
  return key;
}

Result<ProxyTarget> parseProxyUrl(std::string_view text, bool fromEnvironment) {
  auto url = http::parseUrl(text);
  if (fromEnvironment && (!url || url->scheme.empty() || url->host.empty())) {
    auto withScheme = http::parseUrl("http://" + std::string(text));
    if (withScheme) url = std::move(withScheme);
  }
  if (!url) return Error("invalid proxy address: " + parseReason(url.error(), text));
  ProxyTarget p;
  p.scheme = lowerAscii(url->scheme);
  if (p.scheme == "socks5h") p.scheme = "socks5";  // names always go to the proxy unresolved
  if (p.scheme != "http" && p.scheme != "https" && p.scheme != "socks5")
    return Error("invalid proxy address: unsupported proxy scheme " + quote(p.scheme));
  if (url->host.empty()) return Error("invalid proxy address: missing host");
  std::string port = url->port();
  p.host = port.empty() ? net::joinHostPort(url->hostname(), defaultPort(p.scheme)) : url->host;
  if (url->hasUser) {
    std::string_view info = url->user;
    // The split is at the first colon. With no colon the password is empty, but hasCredentials is
    // still true.
    size_t colon = info.find(':');
    auto user = http::pathUnescape(info.substr(0, colon));
    auto pass = http::pathUnescape(colon == std::string_view::npos ? "" : info.substr(colon + 1));
    if (!user || !pass) return Error("invalid proxy address: invalid userinfo");
    p.username = *user;
    p.password = *pass;
    p.hasCredentials = true;
  }
  return p;
}

NoProxyList::NoProxyList(std::string_view list) {
  for (std::string_view raw : splitCommas(list)) {
    std::string entry = lowerAscii(trimLineSpace(raw));
    if (entry.empty()) continue;
    // "*" ends parsing, so any entries after it are never stored.
    if (entry == "*") {
      all_ = true;
      return;
    }
    IpEntry ip{};
    if (parseCidr(entry, ip.addr, &ip.family, &ip.prefixBits)) {
      ips_.push_back(ip);
      continue;
    }
    std::string host = entry;
    std::string port;
    if (auto hp = net::splitHostPort(entry)) {
      // An entry such as ":8080", with no host, is skipped.
      if (hp->host.empty()) continue;
      host = hp->host;
      port = hp->port;
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (parseIp(host, ip.addr, &ip.family)) {
      ip.prefixBits = -1;
      ip.port = port;
      ips_.push_back(ip);
      continue;
    }
    if (host.empty()) continue;
    // "*.example.com" becomes ".example.com", which matches only subdomains. "example.com" is
    // stored as suffix ".example.com" with matchBare set.
    if (host.rfind("*.", 0) == 0) host.erase(0, 1);
    DomainEntry d;
    d.matchBare = host[0] != '.';
    d.suffix = d.matchBare ? "." + host : host;
    d.port = port;
    domains_.push_back(std::move(d));
  }
}

bool NoProxyList::matches(std::string_view hostIn, std::string_view port) const {
  if (all_) return true;
  std::string host = lowerAscii(trimLineSpace(hostIn));
  unsigned char addr[16];
  int family = 0;
  if (parseIp(host, addr, &family)) {
    for (const auto& e : ips_) {
      // CIDR entries ignore the port. Exact addresses need the same port unless the entry has
      // none.
      if (e.prefixBits >= 0) {
        if (prefixMatch(addr, e.addr, e.prefixBits)) return true;
      } else if (std::memcmp(addr, e.addr, 16) == 0 && (e.port.empty() || e.port == port)) {
        return true;
      }
    }
  }
  // IP hosts that match no address entry are still checked against the domain entries.
  for (const auto& d : domains_) {
    bool suffix = host.size() >= d.suffix.size() && host.compare(host.size() - d.suffix.size(), d.suffix.size(), d.suffix) == 0;
    // Example: suffix ".example.com" matches "api.example.com". With matchBare it also matches
    // "example.com" itself, but never "badexample.com".
    if (suffix || (d.matchBare && host == std::string_view(d.suffix).substr(1))) {
      if (d.port.empty() || d.port == port) return true;
    }
  }
  return false;
}

ProxyEnvironment ProxyEnvironment::read() {
  ProxyEnvironment env;
  env.httpProxy = getenvAny("HTTP_PROXY", "http_proxy");
  env.httpsProxy = getenvAny("HTTPS_PROXY", "https_proxy");
  env.noProxy = getenvAny("NO_PROXY", "no_proxy");
  const char* rm = std::getenv("REQUEST_METHOD");
  env.cgi = rm && *rm;
  return env;
}

// noProxy_ is built from env_.noProxy, so env_ must stay declared before it. Bad proxy URLs are
// stored as errors and reported only to requests that would use that proxy.
EnvironmentProxies::EnvironmentProxies(ProxyEnvironment env) : env_(std::move(env)), noProxy_(env_.noProxy) {
  if (!env_.httpProxy.empty()) http_ = parseProxyUrl(env_.httpProxy, true);
  if (!env_.httpsProxy.empty()) https_ = parseProxyUrl(env_.httpsProxy, true);
}

Result<std::optional<ProxyTarget>> EnvironmentProxies::proxyFor(const std::string& scheme,
                                                                const std::string& hostport) const {
  const std::optional<Result<ProxyTarget>>* chosen = nullptr;
  if (scheme == "https") {
    chosen = &https_;
  } else if (scheme == "http") {
    chosen = &http_;
    // RFC 3875: a CGI program gets the client's "Proxy:" header as
    // HTTP_PROXY, so the variable cannot be trusted there.
    if (http_ && env_.cgi) return Error("refusing to use HTTP_PROXY value in CGI environment");
  }
  // Schemes other than http and https, and unset variables, go direct.
  if (!chosen || !*chosen) return std::optional<ProxyTarget>();

  std::string host = hostport;
  // The default port of the target's scheme is used when hostport has none, so NO_PROXY port
  // entries can still match.
  std::string port = scheme == "https" ? "443" : "80";
  if (auto hp = net::splitHostPort(hostport)) {
    host = hp->host;
    if (!hp->port.empty()) port = hp->port;
  } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (lowerAscii(host) == "localhost") return std::optional<ProxyTarget>();
  unsigned char addr[16];
  int family = 0;
  // Localhost, loopback and NO_PROXY matches go direct even when the chosen variable failed to
  // parse.
  if (parseIp(host, addr, &family) && isLoopback(addr, family)) return std::optional<ProxyTarget>();
  if (noProxy_.matches(host, port)) return std::optional<ProxyTarget>();

  const Result<ProxyTarget>& proxy = **chosen;
  if (!proxy) return proxy.error();
  return std::optional<ProxyTarget>(proxy.value());
}

const EnvironmentProxies& environmentProxies() {
  static std::once_flag once;
  static EnvironmentProxies* proxies = nullptr;
  // The instance is never deleted, so references to it stay valid for the life of the process.
  std::call_once(once, [] { proxies = new EnvironmentProxies(ProxyEnvironment::read()); });
  return *proxies;
}

// Entries are not trimmed, so one with surrounding spaces fails to parse and is dropped.
CidrList::CidrList(std::string_view list) {
  for (std::string_view entry : splitCommas(list)) {
    Block b{};
    if (parseCidr(entry, b.addr, &b.family, &b.prefixBits)) blocks_.push_back(b);
  }
}

bool CidrList::contains(std::string_view host) const {
  unsigned char addr[16];
  int family = 0;
  if (!parseIp(host, addr, &family)) return false;
  for (const auto& b : blocks_) {
    if (prefixMatch(addr, b.addr, b.prefixBits)) return true;
  }
  return false;
}

}  // namespace brindlow::transport
