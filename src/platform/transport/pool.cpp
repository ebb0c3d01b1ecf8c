#include "platform/transport/pool.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/base/quote.h"
#include "platform/base/text.h"
#include "platform/net/dial.h"
#include "platform/net/waker.h"
#include "platform/transport/connection_tracker.h"
#include "platform/transport/gzip_body.h"
#include "platform/transport/http1_connection.h"
#include "platform/transport/proxy_tunnel.h"

namespace brindlow::transport {

namespace {

constexpr const char* kCanceled = "net/http: request canceled";
constexpr const char* kProxyConnect = "proxyconnect tcp: ";
// A reused connection failing again and again cannot go on forever.
constexpr int kMaxRetries = 64;
// HTTP/2 connections are looked at this often for idleness.
constexpr int64_t kHttp2IdleCheckMs = 5000;

// "host:port" with the scheme's port when the host names none.
std::string withDefaultPort(const std::string& host, const std::string& scheme) {
  size_t bracket = host.rfind(']');
  size_t colon = host.rfind(':');
  bool hasPort = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  if (hasPort) return host;
  return host + (scheme == "https" ? ":443" : ":80");
}

std::string hostnameOf(const std::string& addr) {
  auto hp = net::splitHostPort(addr);
  return hp ? hp->host : addr;
}

struct Dialed {
  std::unique_ptr<Http1Connection> h1;
  std::shared_ptr<Http2Connection> h2;
};

}  // namespace

struct Pool::Core {
  explicit Core(PoolSettings s) : settings(std::move(s)) { settings.http2Settings.requestGzip = settings.compression; }

  struct IdleConn {
    std::unique_ptr<Http1Connection> conn;
    int64_t since;
  };
  struct SharedConn {
    std::shared_ptr<Http2Connection> conn;
    int pending = 0;        // exchanges handed the connection, not yet returned
    int64_t lastUsed = 0;
    int64_t idleSince = 0;  // first seen without exchanges; 0: busy
  };
  struct Host {
    std::vector<IdleConn> idle;  // oldest first
    // HTTP/2 connections; a second one only when the first is at the
    // server's stream limit.
    std::vector<SharedConn> shared;
    bool h2Dialing = false;      // a dial that may bring "h2" is under way
    bool speaksHttp1 = false;    // the server chose HTTP/1.1 before
  };

  PoolSettings settings;
  mutable std::mutex mu;
  std::condition_variable changed;  // dials ended, idle connections added, stop
  // The reaper's own: idle connections come and go with every exchange, and
  // a new one is never due before the reaper's next look, so only new HTTP/2
  // connections and stop() wake it.
  std::condition_variable reaperWake;
  std::map<std::string, Host> hosts;
  int idleTotal = 0;
  bool stopping = false;
  std::thread reaper;

  // Takes a connection back after a clean exchange, within the idle limits.
  void putIdle(const std::string& key, std::unique_ptr<Http1Connection> conn) {
    std::unique_ptr<Http1Connection> evicted;
    std::unique_lock lock(mu);
    Host& h = hosts[key];
    if (stopping || (settings.maxIdlePerHost > 0 && static_cast<int>(h.idle.size()) >= settings.maxIdlePerHost)) {
      lock.unlock();
      return;  // conn closes here
    }
    if (settings.maxIdleTotal > 0 && idleTotal >= settings.maxIdleTotal) {
      // Make room by closing the connection idle the longest, of any host.
      Host* oldest = nullptr;
      for (auto& [k, other] : hosts) {
        if (!other.idle.empty() && (!oldest || other.idle.front().since < oldest->idle.front().since))
          oldest = &other;
      }
      if (oldest) {
        evicted = std::move(oldest->idle.front().conn);
        oldest->idle.erase(oldest->idle.begin());
        --idleTotal;
      }
    }
    h.idle.push_back({std::move(conn), net::steadyNowMs()});
    ++idleTotal;
    startReaper();
    changed.notify_all();
    lock.unlock();
  }

  // Under mu.
  void startReaper() {
    if (!reaper.joinable() && !stopping) reaper = std::thread([this] { reap(); });
  }

  // Closes connections idle for longer than the idle time-out.
  void reap() {
    std::unique_lock lock(mu);
    while (!stopping) {
      int64_t now = net::steadyNowMs();
      int64_t next = now + settings.idleTimeoutMs;
      std::vector<std::unique_ptr<Http1Connection>> expired;
      std::vector<std::shared_ptr<Http2Connection>> expiredH2;
      for (auto& [key, h] : hosts) {
        for (auto it = h.idle.begin(); it != h.idle.end();) {
          int64_t deadline = it->since + settings.idleTimeoutMs;
          if (deadline <= now) {
            expired.push_back(std::move(it->conn));
            it = h.idle.erase(it);
            --idleTotal;
          } else {
            next = std::min(next, deadline);
            ++it;
          }
        }
        for (auto it = h.shared.begin(); it != h.shared.end();) {
          if (it->pending > 0 || it->conn->activeStreams() > 0) {
            it->idleSince = 0;
          } else {
            if (it->idleSince == 0) it->idleSince = now;
            int64_t since = std::max(it->idleSince, it->lastUsed);
            if (now - since >= settings.idleTimeoutMs || !it->conn->canTakeNewRequest()) {
              expiredH2.push_back(std::move(it->conn));
              it = h.shared.erase(it);
              continue;
            }
          }
          next = std::min(next, now + kHttp2IdleCheckMs);
          ++it;
        }
      }
      if (!expired.empty() || !expiredH2.empty()) {
        lock.unlock();
        expired.clear();
        for (auto& c : expiredH2) c->close();
        expiredH2.clear();
        lock.lock();
        continue;
      }
      reaperWake.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::milliseconds(next)));
    }
  }

  void stop() {
    // Destroyed after the lock is released: the last reference to an HTTP/2
    // connection joins its tasks, and an HTTP/1.1 one may send a close alert.
    std::vector<std::unique_ptr<Http1Connection>> idle;
    std::map<std::string, Host> gone;
    {
      std::lock_guard lock(mu);
      stopping = true;
      changed.notify_all();
      reaperWake.notify_all();
      for (auto& [key, h] : hosts)
        for (auto& c : h.idle) idle.push_back(std::move(c.conn));
      gone.swap(hosts);
      idleTotal = 0;
    }
    if (reaper.joinable()) reaper.join();
  }

  void closeIdle() {
    std::vector<std::unique_ptr<Http1Connection>> idle;
    std::vector<std::shared_ptr<Http2Connection>> h2s;
    {
      std::lock_guard lock(mu);
      for (auto& [key, h] : hosts) {
        for (auto& c : h.idle) idle.push_back(std::move(c.conn));
        h.idle.clear();
        for (auto it = h.shared.begin(); it != h.shared.end();) {
          if (it->pending == 0 && it->conn->activeStreams() == 0) {
            h2s.push_back(std::move(it->conn));
            it = h.shared.erase(it);
          } else {
            ++it;
          }
        }
      }
      idleTotal = 0;
    }
    for (auto& c : h2s) c->close();
  }

  // A pooled connection for key: the shared HTTP/2 one, an idle HTTP/1.1
  // one, or a new one.
  // avoid: a connection that just refused this request; it is not offered
  // again.
  Result<Dialed> acquire(const std::string& key, const std::string& scheme, const std::string& addr,
                         const std::optional<ProxyTarget>& proxy, bool mayUseHttp2, Cancellation* cancel,
                         const Http2Connection* avoid = nullptr) {
    // No lock taken in the callback: a cancelling task may hold locks of its
    // own, so a waiter looks at the flag again at least every 100 ms.
    CancelHook wakeOnCancel(cancel, [this] { changed.notify_all(); });
    // Connections given up here are destroyed only with the lock released
    // (declared before it): the last reference joins the connection's tasks.
    std::vector<std::shared_ptr<Http2Connection>> dropped;
    std::unique_lock lock(mu);
    for (;;) {
      if (cancel && cancel->cancelled()) return Error(kCanceled);
      Host& h = hosts[key];
      SharedConn* usable = nullptr;
      for (auto it = h.shared.begin(); it != h.shared.end();) {
        if (!it->conn->canTakeNewRequest()) {
          dropped.push_back(std::move(it->conn));
          it = h.shared.erase(it);  // exchanges in flight finish on their own
          continue;
        }
        if (!usable && it->conn.get() != avoid && !it->conn->atStreamLimit()) usable = &*it;
        ++it;
      }
      if (usable) {
        ++usable->pending;
        usable->idleSince = 0;
        usable->lastUsed = net::steadyNowMs();
        return Dialed{nullptr, usable->conn};
      }
      if (!h.idle.empty()) {
        auto conn = std::move(h.idle.back().conn);
        h.idle.pop_back();
        --idleTotal;
        // Looked at without the lock: other tasks need the pool meanwhile.
        lock.unlock();
        dropped.clear();
        if (!conn->brokenWhileIdle()) return Dialed{std::move(conn), nullptr};
        conn.reset();
        lock.lock();
        continue;
      }
      // Until the server has shown it speaks HTTP/1.1, concurrent requests
      // wait for one dial: it may bring a connection they can all share.
      bool mayBringHttp2 = mayUseHttp2 && !h.speaksHttp1;
      if (mayBringHttp2 && h.h2Dialing) {
        changed.wait_for(lock, std::chrono::milliseconds(100));
        continue;
      }
      if (mayBringHttp2) h.h2Dialing = true;
      lock.unlock();
      dropped.clear();
      auto dialed = dial(scheme, addr, proxy, cancel);
      lock.lock();
      Host& after = hosts[key];
      if (mayBringHttp2) {
        after.h2Dialing = false;
        changed.notify_all();
      }
      if (!dialed) return dialed.error();
      if (dialed->h2) {
        after.shared.push_back({dialed->h2, 1, net::steadyNowMs(), 0});
        startReaper();
        reaperWake.notify_all();
        return dialed;
      }
      if (mayUseHttp2) after.speaksHttp1 = true;
      return dialed;
    }
  }

  void http2Done(const std::string& key, const std::shared_ptr<Http2Connection>& conn) {
    std::lock_guard lock(mu);
    auto it = hosts.find(key);
    if (it == hosts.end()) return;
    for (auto& shared : it->second.shared) {
      if (shared.conn != conn) continue;
      if (shared.pending > 0) --shared.pending;
      shared.lastUsed = net::steadyNowMs();
      return;
    }
  }

  Result<Dialed> dial(const std::string& scheme, const std::string& addr, const std::optional<ProxyTarget>& proxy,
                      Cancellation* cancel) {
    net::DialOptions options;
    options.timeoutMs = settings.connectTimeoutMs;
    options.keepAliveIdleSeconds = settings.keepAliveSeconds;
    options.keepAliveIntervalSeconds = settings.keepAliveSeconds;
    options.cancel = cancel;

    auto dialTcp = [this, &options](std::string_view to) {
      return settings.dialler ? settings.dialler(to, options) : net::dialTcp(to, options);
    };
    std::unique_ptr<net::ByteStream> stream;
    if (!proxy) {
      auto tcp = dialTcp(addr);
      if (!tcp) return tcp.error();
      stream = std::move(*tcp);
    } else {
      auto tcp = dialTcp(proxy->host);
      if (!tcp) return Error(kProxyConnect + std::string(tcp.error().message()));
      stream = std::move(*tcp);
      if (proxy->scheme == "https") {
        net::TlsClientConfig toProxy = settings.tls;
        toProxy.serverName = hostnameOf(proxy->host);
        toProxy.alpn.clear();
        HandshakeScope scope(*stream);
        auto tls = net::tlsClientHandshake(std::move(stream), toProxy, settings.tlsHandshakeTimeoutMs, cancel);
        if (!tls) return Error(kProxyConnect + std::string(tls.error().message()));
        stream = std::move(tls->stream);
      }
      if (proxy->scheme == "socks5") {
        auto ok = socks5Connect(*stream, addr, *proxy, settings.proxyConnectTimeoutMs, cancel);
        if (!ok) return ok.error();
      } else if (scheme == "https") {
        auto ok = connectTunnel(*stream, addr, *proxy, settings.proxyConnectTimeoutMs, cancel);
        if (!ok) return ok.error();
      }
    }

    if (scheme == "https") {
      net::TlsClientConfig tlsConfig = settings.tls;
      if (tlsConfig.serverName.empty()) tlsConfig.serverName = hostnameOf(addr);
      tlsConfig.alpn = settings.http2 ? std::vector<std::string>{"h2", "http/1.1"} : std::vector<std::string>{"http/1.1"};
      // A certificate rotation that this handshake detects leaves its own
      // connection open.
      HandshakeScope scope(*stream);
      auto tls = net::tlsClientHandshake(std::move(stream), tlsConfig, settings.tlsHandshakeTimeoutMs, cancel);
      if (!tls) return tls.error();
      if (tls->alpn == "h2") {
        auto h2 = Http2Connection::start(std::move(tls->stream), settings.http2Settings);
        if (!h2) return h2.error();
        return Dialed{nullptr, std::move(*h2)};
      }
      stream = std::move(tls->stream);
    }
    return Dialed{std::make_unique<Http1Connection>(std::move(stream)), nullptr};
  }
};

Pool::Pool(PoolSettings settings) : core_(std::make_shared<Core>(std::move(settings))) {}

Pool::~Pool() { core_->stop(); }

const PoolSettings& Pool::settings() const { return core_->settings; }

void Pool::closeIdleConnections() { core_->closeIdle(); }

int Pool::idleConnections() const {
  std::lock_guard lock(core_->mu);
  return core_->idleTotal;
}

Result<std::unique_ptr<Response>> Pool::roundTrip(const OutboundRequest& request) {
  Core& core = *core_;
  if (request.cancel && request.cancel->cancelled()) return Error(kCanceled);
  std::string scheme = lowerAscii(request.scheme.empty() ? "http" : request.scheme);
  if (scheme != "http" && scheme != "https") return Error("unsupported protocol scheme " + quote(request.scheme));
  if (request.host.empty()) return Error("http: no Host in request URL");
  std::string addr = withDefaultPort(request.host, scheme);

  std::optional<ProxyTarget> proxy;
  if (core.settings.proxy) {
    auto chosen = core.settings.proxy(scheme, request.host);
    if (!chosen) return chosen.error();
    proxy = std::move(*chosen);
  }
  std::string key = scheme + "://" + addr;
  if (proxy) key += "|" + proxy->poolKey();

  ExchangeSettings exchange;
  exchange.absoluteForm = proxy && scheme == "http" && proxy->scheme != "socks5";
  if (exchange.absoluteForm) exchange.proxyAuthorization = proxy->basicAuthorization();
  exchange.requestGzip = core.settings.compression && shouldRequestGzip(request.method, request.header);
  exchange.expectContinueWaitMs = core.settings.expectContinueWaitMs;
  exchange.maxHeadBytes = core.settings.maxHeadBytes;
  bool mayUseHttp2 = scheme == "https" && core.settings.http2;

  std::weak_ptr<Core> weak = core_;
  ReleaseConnection release = [weak, key](std::unique_ptr<Http1Connection> conn) {
    if (auto c = weak.lock()) c->putIdle(key, std::move(conn));
  };

  std::shared_ptr<Http2Connection> refusedBy;
  for (int attempt = 0;; ++attempt) {
    auto got = core.acquire(key, scheme, addr, proxy, mayUseHttp2, request.cancel, refusedBy.get());
    if (!got) return got.error();
    if (got->h2) {
      bool retryable = false;
      auto response = got->h2->exchange(request, &retryable);
      core.http2Done(key, got->h2);
      if (response.ok() || !retryable || attempt >= kMaxRetries) return response;
      // Refused unprocessed: again, on another connection.
      refusedBy = std::move(got->h2);
      continue;
    }
    bool reused = got->h1->reused();
    auto outcome = Http1Connection::exchange(std::move(got->h1), request, exchange, release);
    if (outcome.response.ok() || !outcome.retryable || !reused || attempt >= kMaxRetries)
      return std::move(outcome.response);
  }
}

}  // namespace brindlow::transport
