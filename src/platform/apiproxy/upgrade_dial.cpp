/*
 * Opens the direct connection for an upgrade. dialAddress fills in the default port, dialTcp
 * connects with a timeout and keep-alive, and for https a TLS handshake restricted to HTTP/1.1
 * follows.
 */
#include "platform/apiproxy/upgrade_dial.h"

#include "platform/net/dial.h"

namespace brindlow::apiproxy {

namespace {

constexpr int kConnectTimeoutMs = 30000;
constexpr int kDefaultKeepAliveSeconds = 15;
constexpr int kKeepAliveProbes = 9;

// The name a certificate must carry: the host part of the address, or the
// whole address when it does not split.
std::string verifiedName(const std::string& address) {
  auto hp = net::splitHostPort(address);
  return hp.ok() ? hp.value().host : address;
}

}  // namespace

std::string dialAddress(std::string_view scheme, std::string_view host) {
  size_t bracket = host.rfind(']');
  size_t colon = host.rfind(':');
  // "[::1]:6443" has its colon after "]" and so has a port; "[::1]" does not and becomes
  // "[::1]:443".
  bool hasPort = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  std::string address(host);
  if (!hasPort) address += scheme == "https" ? ":443" : ":80";
  return address;
}

Result<std::unique_ptr<net::ByteStream>> dialUpgrade(std::string_view scheme, std::string_view host,
                                                     const UpgradeDialSettings& settings, Cancellation* cancel) {
  if (scheme != "http" && scheme != "https") return Error("unknown scheme: " + std::string(scheme));
  std::string address = dialAddress(scheme, host);

  net::DialOptions options;
  options.timeoutMs = kConnectTimeoutMs;
  // The same period serves as both the idle time and the probe interval.
  int keepAlive = settings.keepAliveSeconds > 0 ? settings.keepAliveSeconds : kDefaultKeepAliveSeconds;
  options.keepAliveIdleSeconds = keepAlive;
  options.keepAliveIntervalSeconds = keepAlive;
  options.keepAliveCount = kKeepAliveProbes;
  options.cancel = cancel;
  auto tcp = net::dialTcp(address, options);
  // A plain http connection, or a failed dial, is returned as it is.
  if (!tcp.ok() || scheme == "http") return tcp;

  net::TlsClientConfig tls = settings.tls.value_or(net::TlsClientConfig{});
  // The upgraded connection speaks HTTP/1.1 only: its 101 is an HTTP/1.1 answer.
  tls.alpn = {"http/1.1"};
  // The name to verify comes from the dial address unless one is configured or verification is
  // turned off.
  if (tls.serverName.empty() && !tls.insecureSkipVerify) tls.serverName = verifiedName(address);
  auto secured = net::tlsClientHandshake(std::move(tcp.value()), tls, 0, cancel);
  if (!secured.ok()) return secured.error();
  return std::move(secured.value().stream);
}

}  // namespace brindlow::apiproxy
