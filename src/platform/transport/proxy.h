#pragma once
// Which proxy, if any, carries a connection to the API server: the client
// configuration's proxy URL, or the standard proxy environment variables
// (HTTPS_PROXY, HTTP_PROXY, NO_PROXY and their lower-case forms).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace brindlow::transport {

// A proxy to go through. The password never appears in any text made from
// this record (errors, logs), only in the Proxy-Authorization it yields.
struct ProxyTarget {
  std::string scheme;  // "http", "https" or "socks5"
  std::string host;    // "host:port", the scheme's default port filled in
  std::string username;
  std::string password;
  bool hasCredentials = false;

  // The value of Proxy-Authorization for an HTTP(S) proxy: "Basic " and
  // base-64 of user:password; "" without credentials.
  std::string basicAuthorization() const;
  // Identifies the proxy and its credentials within a pool's keys.
  std::string poolKey() const;
};

// Parses a proxy URL. fromEnvironment: a text without a scheme counts as
// "http://text", as users write "proxy:3128". Errors never hold the text
// itself (it may carry a password).
Result<ProxyTarget> parseProxyUrl(std::string_view text, bool fromEnvironment);

// The NO_PROXY list: comma-separated, trimmed, case ignored. "*" matches
// every host; an entry may be a CIDR block, an IP address, a domain
// ("example.com" covers itself and its subdomains, ".example.com" and
// "*.example.com" only the subdomains), each with an optional ":port".
class NoProxyList {
 public:
  explicit NoProxyList(std::string_view list);
  // True when host (no brackets) and port go direct.
  bool matches(std::string_view host, std::string_view port) const;

 private:
  struct IpEntry {
    unsigned char addr[16];
    int family;
    int prefixBits;  // -1: exact address
    std::string port;
  };
  struct DomainEntry {
    std::string suffix;  // ".example.com"
    bool matchBare;      // also "example.com" itself
    std::string port;
  };
  bool all_ = false;
  std::vector<IpEntry> ips_;
  std::vector<DomainEntry> domains_;
};

// The proxy variables as read from the environment.
struct ProxyEnvironment {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
  bool cgi = false;        // REQUEST_METHOD is set

  static ProxyEnvironment read();
};

// The proxy for a request to scheme://hostport, or none (direct).
using ProxyFunc = std::function<Result<std::optional<ProxyTarget>>(const std::string& scheme,
                                                                    const std::string& hostport)>;

// Proxy selection from the variables: localhost and loopback addresses
// always go direct; under REQUEST_METHOD an HTTP proxy is refused.
class EnvironmentProxies {
 public:
  explicit EnvironmentProxies(ProxyEnvironment env);
  Result<std::optional<ProxyTarget>> proxyFor(const std::string& scheme, const std::string& hostport) const;

 private:
  ProxyEnvironment env_;
  NoProxyList noProxy_;
  std::optional<Result<ProxyTarget>> http_;
  std::optional<Result<ProxyTarget>> https_;
};

// The process-wide selection from the environment, read at its first use.
const EnvironmentProxies& environmentProxies();

// CIDR blocks of a NO_PROXY text split at "," without trimming; entries that
// are not CIDR blocks are ignored.
class CidrList {
 public:
  explicit CidrList(std::string_view list);
  bool empty() const { return blocks_.empty(); }
  // True when host is an IP address inside one of the blocks.
  bool contains(std::string_view host) const;

 private:
  struct Block {
    unsigned char addr[16];
    int family;
    int prefixBits;
  };
  std::vector<Block> blocks_;
};

}  // namespace brindlow::transport
