/*
 * Picks the base connection pool for a client configuration. newTransport returns one process-wide
 * default pool, using the environment's proxies with HTTP/2 health checks off, unless TLS
 * settings, a proxy URL or a dialler are given; then it builds a new Pool from
 * dedicatedPoolSettings, which fixes the proxy or honours NO_PROXY blocks and reads HTTP/2
 * switches and timeouts from the environment.
 */
#include "platform/transport/transport.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "platform/base/quote.h"
#include "platform/log/log.h"
#include "platform/net/dial.h"
#include "platform/transport/pool.h"
#include "platform/transport/pool_config.h"
#include "platform/transport/tls_config.h"

namespace brindlow::transport {

namespace {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The proxy of a dedicated pool without a proxy URL: the environment's, and
// direct for addresses inside the NO_PROXY CIDR blocks read now.
ProxyFunc environmentWithCidrs() {
  // The upper-case name wins; the lower-case one is read only when NO_PROXY is unset or empty. The
  // list is parsed once, here, and shared by every call of the returned function.
  std::string list = envValue("NO_PROXY");
  if (list.empty()) list = envValue("no_proxy");
  auto cidrs = std::make_shared<CidrList>(list);
  return [cidrs](const std::string& scheme, const std::string& hostport) -> Result<std::optional<ProxyTarget>> {
    std::string host = hostport;
    if (auto hp = net::splitHostPort(hostport)) host = hp->host;
    if (cidrs->contains(host)) return std::optional<ProxyTarget>();
    return environmentProxies().proxyFor(scheme, hostport);
  };
}

std::shared_ptr<Pool> defaultPool() {
  static std::once_flag once;
  static std::shared_ptr<Pool>* pool = nullptr;
  // The pointer is never deleted, so the pool stays alive through static destruction; call_once
  // makes concurrent first calls share one pool.
  std::call_once(once, [] { pool = new std::shared_ptr<Pool>(std::make_shared<Pool>(defaultPoolSettings())); });
  return *pool;
}

}  // namespace

// Accepts an optional sign and decimal digits only, with errors in strconv.Atoi's wording.
// Example: "-2147483648" builds 2147483648, equal to INT_MAX+1, so it passes and is negated;
// "2147483648" fails the positive check as out of range.
Result<int> parseWholeNumber(std::string_view text) {
  std::string quoted = quote(text);
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Error("strconv.Atoi: parsing " + quoted + ": invalid syntax");
  long long value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return Error("strconv.Atoi: parsing " + quoted + ": invalid syntax");
    if (!overflow) {
      value = value * 10 + (c - '0');
      // Once past INT_MAX+1 the value stops growing, so long long cannot overflow, but later
      // characters are still checked: "99999999999x" reports invalid syntax, not out of range.
      if (value > static_cast<long long>(INT_MAX) + 1) overflow = true;
    }
  }
  if (overflow || (!negative && value > INT_MAX))
    return Error("strconv.Atoi: parsing " + quoted + ": value out of range");
  return static_cast<int>(negative ? -value : value);
}

int http2SecondsFromEnvironment(const char* name, int defaultValue) {
  std::string text = envValue(name);
  // Unset or empty returns the default silently; only unparsable text is logged. Zero and negative
  // numbers are returned as parsed.
  if (text.empty()) return defaultValue;
  auto value = parseWholeNumber(text);
  if (!value) {
    LOG_WARNING("Illegal ", name, "(", quote(text), "): ", value.error().message(), ". Default value ",
                std::to_string(defaultValue), " is used");
    return defaultValue;
  }
  return *value;
}

PoolSettings defaultPoolSettings() {
  PoolSettings s;
  s.proxy = [](const std::string& scheme, const std::string& hostport) {
    return environmentProxies().proxyFor(scheme, hostport);
  };
  s.http2Settings.readIdleTimeoutSeconds = 0;  // no health check in the default pool
  return s;
}

PoolSettings dedicatedPoolSettings(const kubeconfig::ClientConfig& config, net::TlsClientConfig tls,
                                   Dialler dialler) {
  PoolSettings s;
  s.maxIdleTotal = 0;
  s.maxIdlePerHost = 25;
  s.expectContinueWaitMs = 0;
  s.compression = !config.disableCompression;
  s.tls = std::move(tls);
  s.dialler = std::move(dialler);
  if (!config.proxyUrl.empty()) {
    // Every request then goes to this one proxy, whatever its scheme or host.
    auto proxy = parseProxyUrl(config.proxyUrl, false);
    if (!proxy) throw proxy.error();
    ProxyTarget fixed = *proxy;
    s.proxy = [fixed](const std::string&, const std::string&) -> Result<std::optional<ProxyTarget>> {
      return std::optional<ProxyTarget>(fixed);
    };
  } else {
    s.proxy = environmentWithCidrs();
  }
  // Any non-empty value disables HTTP/2, and the HTTP/2 timeout variables are then not read.
  if (!envValue("DISABLE_HTTP2").empty()) {
    LOG_INFO("HTTP2 has been explicitly disabled");
    s.http2 = false;
  } else {
    s.http2Settings.readIdleTimeoutSeconds = http2SecondsFromEnvironment("HTTP2_READ_IDLE_TIMEOUT_SECONDS", 30);
    s.http2Settings.pingTimeoutSeconds = http2SecondsFromEnvironment("HTTP2_PING_TIMEOUT_SECONDS", 15);
  }
  return s;
}

bool usesDefaultPool(const kubeconfig::ClientConfig& config, bool pluginCertSource, bool customDialler) {
  return !needsTlsSettings(config, pluginCertSource) && config.proxyUrl.empty() && !customDialler;
}

std::shared_ptr<RoundTripper> newTransport(const kubeconfig::ClientConfig& config,
                                           const std::optional<net::TlsClientConfig>& tls, Dialler dialler) {
  // Only this case shares the default pool; every other call builds a new Pool.
  if (!tls && config.proxyUrl.empty() && !dialler) return defaultPool();
  PoolSettings settings = dedicatedPoolSettings(config, tls.value_or(net::TlsClientConfig{}), std::move(dialler));
  return std::make_shared<Pool>(std::move(settings));
}

}  // namespace brindlow::transport
