#pragma once
// A connection pool toward the API server: HTTP/1.1 connections kept idle
// for reuse within limits, shared HTTP/2 connections when the server selects
// "h2" (a few per host when busy), proxies and tunnels chosen per request.

#include <cstddef>
#include <memory>

#include "platform/net/tls_client.h"
#include "platform/transport/dialler.h"
#include "platform/transport/http2_connection.h"
#include "platform/transport/proxy.h"
#include "platform/transport/round_tripper.h"

namespace brindlow::transport {

struct PoolSettings {
  int connectTimeoutMs = 30000;       // name resolution and TCP connect
  int keepAliveSeconds = 30;          // TCP keep-alive probes
  int tlsHandshakeTimeoutMs = 10000;
  int maxIdleTotal = 100;             // 0: no limit
  int maxIdlePerHost = 2;             // 0: no limit
  int idleTimeoutMs = 90000;          // an idle connection is closed after this
  int expectContinueWaitMs = 1000;    // 0: bodies go at once
  bool compression = true;            // ask for gzip and undo it
  bool http2 = true;                  // offer "h2" over TLS
  Http2Settings http2Settings;        // requestGzip follows compression
  size_t maxHeadBytes = 10 << 20;     // answer head over HTTP/1.1
  int proxyConnectTimeoutMs = 60000;  // CONNECT and SOCKS5 handshakes
  net::TlsClientConfig tls;           // empty server name: each request's host
  ProxyFunc proxy;                    // null: always direct
  Dialler dialler;                    // TCP to the server or proxy; null: net::dialTcp
};

class Pool : public RoundTripper {
 public:
  explicit Pool(PoolSettings settings);
  ~Pool() override;

  // Sends the request on a pooled or new connection. A reused HTTP/1.1
  // connection that fails before any byte of an answer is retried on another
  // when the request allows it (see isReplayable); so is an HTTP/2 exchange
  // the server refused unprocessed (see Http2Connection::exchange).
  Result<std::unique_ptr<Response>> roundTrip(const OutboundRequest& request) override;

  // Closes the idle connections (HTTP/2 ones without exchanges too).
  void closeIdleConnections();

  // HTTP/1.1 connections idle in the pool now.
  int idleConnections() const;

  const PoolSettings& settings() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace brindlow::transport
