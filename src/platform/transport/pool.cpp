#include "platform/transport/pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/base/cancellation.h"
#include "platform/base/quote.h"
#include "platform/base/task_stack.h"
#include "platform/base/text.h"
#include "platform/base/worker_pool.h"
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
// One connection's reader decrypts and parses every answer on it: with this
// many exchanges on each shared connection of a host, another is dialled
// (in the background) so that large answers spread over a few readers.
constexpr int kSpreadAtStreams = 8;
constexpr size_t kMaxSharedPerHost = 4;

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

using Conn = std::shared_ptr<UpstreamConnection>;

// Background dials: a request waiting for a new HTTP/1.1 connection takes
// whichever comes first, its dial or a connection handed back meanwhile.
WorkerPool& dialWorkers() {
  // A TLS handshake needs more stack than a body copy.
  static auto* pool = new WorkerPool(taskStack(512 << 10, 4 << 20));  // never destroyed: workers are detached
  return *pool;
}

}  // namespace

struct Pool::Core : std::enable_shared_from_this<Pool::Core> {
  explicit Core(PoolSettings s) : settings(std::move(s)) {
    settings.http2Settings.requestGzip = settings.compression;
    settings.http2Settings.expectContinueWaitMs = settings.expectContinueWaitMs;
  }

  // Where a host's lent connections go back to; one per host key, held by
  // the connections by a weak reference.
  struct Home : ConnectionHome {
    Home(std::weak_ptr<Core> core, std::string key) : core(std::move(core)), key(std::move(key)) {}
    void giveBack(Conn conn) override {
      if (auto c = core.lock()) c->putIdle(key, std::move(conn));
    }
    std::weak_ptr<Core> core;
    std::string key;
  };
  struct IdleConn {
    Conn conn;
    int64_t since;
  };
  struct SharedConn {
    Conn conn;
    int pending = 0;        // exchanges handed the connection, not yet returned
    int64_t lastUsed = 0;
    int64_t idleSince = 0;  // first seen without exchanges; 0: busy
  };
  // A request waiting for a lent connection: a dialled one or one handed back.
  struct Waiter {
    std::condition_variable cv;
    Conn conn;
    std::optional<Error> error;
  };
  struct Host {
    std::shared_ptr<Home> home;
    std::vector<IdleConn> idle;  // lent connections back for reuse, oldest first
    // Shared connections; a second one only when the first is at the
    // server's stream limit.
    std::vector<SharedConn> shared;
    std::deque<Waiter*> waiters;  // oldest first
    int dials = 0;                // background dials under way for waiters
    bool h2Dialing = false;       // a dial that may bring "h2" is under way
    bool speaksHttp1 = false;     // the server chose HTTP/1.1 before
  };
  // Where and how a host is reached.
  struct Target {
    std::string key;
    std::string scheme;
    std::string addr;
    std::optional<ProxyTarget> proxy;
    ExchangeSettings exchange;
  };

  PoolSettings settings;
  mutable std::mutex mu;
  std::condition_variable changed;  // dials ended, stop
  // The reaper's own: idle connections come and go with every exchange, and
  // a new one is never due before the reaper's next look, so only new HTTP/2
  // connections and stop() wake it.
  std::condition_variable reaperWake;
  std::map<std::string, Host> hosts;
  int idleTotal = 0;
  int backgroundDials = 0;  // of all hosts; stop() waits for them
  bool stopping = false;
  Cancellation stopDials;   // fired by stop(): background dials end at once
  std::thread reaper;

  // Under mu.
  Host& hostLocked(const std::string& key) {
    Host& h = hosts[key];
    if (!h.home) h.home = std::make_shared<Home>(weak_from_this(), key);
    return h;
  }

  // Takes a connection back after a clean exchange: to the oldest request
  // waiting for a connection to this host, else idle within the limits.
  void putIdle(const std::string& key, Conn conn) {
    // Destroyed after the lock is released: a close may send a TLS alert.
    Conn evicted;
    std::unique_lock lock(mu);
    if (stopping) {
      lock.unlock();
      return;  // conn closes here
    }
    Host* host = &hostLocked(key);
    if (!host->waiters.empty()) {
      // Looked at as one taken from the idle list is, without the lock: the
      // server may have closed it, and a waiting request might not be
      // allowed to go again on another.
      lock.unlock();
      if (!conn->canTakeNewRequest()) return;  // conn closes here
      lock.lock();
      if (stopping) {
        lock.unlock();
        return;  // conn closes here
      }
      host = &hostLocked(key);
      if (!host->waiters.empty()) {
        Waiter* w = host->waiters.front();
        host->waiters.pop_front();
        w->conn = std::move(conn);
        w->cv.notify_one();
        return;
      }
    }
    Host& h = *host;
    if (settings.maxIdlePerHost > 0 && static_cast<int>(h.idle.size()) >= settings.maxIdlePerHost) {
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
      std::vector<Conn> expired;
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
              expired.push_back(std::move(it->conn));
              it = h.shared.erase(it);
              continue;
            }
          }
          next = std::min(next, now + kHttp2IdleCheckMs);
          ++it;
        }
      }
      if (!expired.empty()) {
        lock.unlock();
        for (auto& c : expired) c->close();
        expired.clear();
        lock.lock();
        continue;
      }
      reaperWake.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::milliseconds(next)));
    }
  }

  void stop() {
    // Destroyed after the lock is released: the last reference to a shared
    // connection joins its tasks, and a lent one may send a close alert.
    std::map<std::string, Host> gone;
    {
      std::unique_lock lock(mu);
      stopping = true;
      changed.notify_all();
      reaperWake.notify_all();
      for (auto& [key, h] : hosts) {
        for (Waiter* w : h.waiters) {
          w->error = Error(kCanceled);
          w->cv.notify_one();
        }
        h.waiters.clear();
      }
      gone.swap(hosts);
      idleTotal = 0;
    }
    stopDials.cancel();
    {
      // Background dials may use the caller's dialler: none outlives the pool.
      std::unique_lock lock(mu);
      changed.wait(lock, [&] { return backgroundDials == 0; });
    }
    if (reaper.joinable()) reaper.join();
  }

  void closeIdle() {
    std::vector<Conn> idle;
    std::vector<Conn> unused;
    {
      std::lock_guard lock(mu);
      for (auto& [key, h] : hosts) {
        for (auto& c : h.idle) idle.push_back(std::move(c.conn));
        h.idle.clear();
        for (auto it = h.shared.begin(); it != h.shared.end();) {
          if (it->pending == 0 && it->conn->activeStreams() == 0) {
            unused.push_back(std::move(it->conn));
            it = h.shared.erase(it);
          } else {
            ++it;
          }
        }
      }
      idleTotal = 0;
    }
    for (auto& c : unused) c->close();
  }

  // A connection for target: a shared one below the server's stream limit,
  // the newest idle one still sound, or a new one.
  // avoid: a connection that just refused this request; it is not offered
  // again.
  Result<Conn> acquire(const Target& target, bool mayUseHttp2, Cancellation* cancel,
                       const UpstreamConnection* avoid) {
    // Declared before the hook: a callback under way is waited for before
    // the waiter goes.
    Waiter waiter;
    // Made only before a wait: most requests find a connection at once. No
    // lock taken in the callback: a cancelling task may hold locks of its
    // own, so a waiter looks at the flag again at least every 100 ms.
    auto wake = [this, &waiter] {
      changed.notify_all();
      waiter.cv.notify_all();
    };
    std::optional<CancelHook<decltype(wake)>> wakeOnCancel;
    auto hookBeforeWaiting = [&] {
      if (cancel && !wakeOnCancel) wakeOnCancel.emplace(cancel, wake);
    };
    // Connections given up here are destroyed only with the lock released
    // (declared before it): the last reference joins the connection's tasks.
    std::vector<Conn> dropped;
    std::unique_lock lock(mu);
    for (;;) {
      if (cancel && cancel->cancelled()) return Error(kCanceled);
      if (stopping) return Error(kCanceled);
      Host& h = hostLocked(target.key);
      // The oldest shared connection below its share of exchanges, else the
      // least busy one below the server's stream limit: the others go idle
      // (and are closed) once the load falls.
      SharedConn* usable = nullptr;
      int usableLoad = 0;
      for (auto it = h.shared.begin(); it != h.shared.end();) {
        if (!it->conn->canTakeNewRequest()) {
          dropped.push_back(std::move(it->conn));
          it = h.shared.erase(it);  // exchanges in flight finish on their own
          continue;
        }
        if (it->conn.get() != avoid && !it->conn->atStreamLimit()) {
          int load = std::max(it->pending, it->conn->activeStreams());
          if (!usable || (usableLoad >= kSpreadAtStreams && load < usableLoad)) {
            usable = &*it;
            usableLoad = load;
          }
        }
        ++it;
      }
      if (usable) {
        if (usableLoad >= kSpreadAtStreams && h.shared.size() < kMaxSharedPerHost && !h.h2Dialing) {
          h.h2Dialing = true;
          ++backgroundDials;
          auto self = shared_from_this();
          if (!dialWorkers().run([self, target] { self->dialShared(target); })) {
            h.h2Dialing = false;
            --backgroundDials;
          }
        }
        ++usable->pending;
        usable->idleSince = 0;
        usable->lastUsed = net::steadyNowMs();
        return usable->conn;
      }
      if (!h.idle.empty()) {
        Conn conn = std::move(h.idle.back().conn);
        h.idle.pop_back();
        --idleTotal;
        // Looked at without the lock: other tasks need the pool meanwhile.
        lock.unlock();
        dropped.clear();
        if (conn->canTakeNewRequest()) return conn;
        conn.reset();
        lock.lock();
        continue;
      }
      // Until the server has shown it speaks HTTP/1.1, concurrent requests
      // wait for one dial: it may bring a connection they can all share.
      bool mayBringHttp2 = mayUseHttp2 && !h.speaksHttp1;
      if ((!mayBringHttp2 || h.h2Dialing) && cancel && !wakeOnCancel) {
        // Registered without the lock; then everything is looked at again.
        lock.unlock();
        dropped.clear();
        hookBeforeWaiting();
        lock.lock();
        continue;
      }
      if (!mayBringHttp2) return awaitLent(lock, target, cancel, waiter);
      if (h.h2Dialing) {
        changed.wait_for(lock, std::chrono::milliseconds(100));
        continue;
      }
      h.h2Dialing = true;
      lock.unlock();
      dropped.clear();
      auto dialed = dial(target, cancel);
      lock.lock();
      Host& after = hostLocked(target.key);
      after.h2Dialing = false;
      changed.notify_all();
      if (!dialed) return dialed.error();
      if ((*dialed)->multiplexed()) {
        after.shared.push_back({*dialed, 1, net::steadyNowMs(), 0});
        startReaper();
        reaperWake.notify_all();
      } else {
        after.speaksHttp1 = true;
      }
      return dialed;
    }
  }

  // Waits for a lent connection to target: the first handed back or dialled.
  // A new dial starts only when the dials under way are fewer than the
  // requests waiting, so a burst does not dial once per request; a dial
  // that ends after its request was served leaves its connection idle.
  // Under mu.
  Result<Conn> awaitLent(std::unique_lock<std::mutex>& lock, const Target& target, Cancellation* cancel,
                         Waiter& w) {
    Host& h = hostLocked(target.key);
    h.waiters.push_back(&w);
    if (h.dials < static_cast<int>(h.waiters.size())) {
      ++h.dials;
      ++backgroundDials;
      auto self = shared_from_this();
      lock.unlock();
      if (!dialWorkers().run([self, target] { self->dialInBackground(target); })) dialInBackground(target);
      lock.lock();
    }
    while (!w.conn && !w.error) {
      if (cancel && cancel->cancelled()) {
        Host& now = hostLocked(target.key);
        auto it = std::find(now.waiters.begin(), now.waiters.end(), &w);
        if (it != now.waiters.end()) {
          now.waiters.erase(it);
          return Error(kCanceled);
        }
        break;  // served meanwhile: the connection was handed over
      }
      w.cv.wait_for(lock, std::chrono::milliseconds(100));
    }
    if (w.error) return std::move(*w.error);
    return std::move(w.conn);
  }

  // One dial for the requests waiting on target; its result goes to the
  // oldest of them, or (a connection) idle when none is left.
  void dialInBackground(const Target& target) {
    auto dialed = dial(target, &stopDials);
    Conn surplus;  // destroyed without the lock
    std::unique_lock lock(mu);
    --backgroundDials;
    if (!stopping) {
      Host& h = hostLocked(target.key);
      --h.dials;
      if (!h.waiters.empty()) {
        Waiter* w = h.waiters.front();
        h.waiters.pop_front();
        if (dialed) {
          w->conn = std::move(*dialed);
        } else {
          // A copy of its own: the text of a copied Error is shared, and
          // this one is read in the waiter's task.
          w->error = Error(std::string(dialed.error().message()));
        }
        w->cv.notify_one();
      } else if (dialed) {
        surplus = std::move(*dialed);
      }
    } else if (dialed) {
      surplus = std::move(*dialed);
    }
    changed.notify_all();
    lock.unlock();
    if (surplus && !surplus->multiplexed()) {
      putIdle(target.key, std::move(surplus));
    }
  }

  // Another shared connection for a busy host.
  void dialShared(const Target& target) {
    auto dialed = dial(target, &stopDials);
    Conn other;  // destroyed without the lock
    std::unique_lock lock(mu);
    --backgroundDials;
    if (!stopping) {
      Host& h = hostLocked(target.key);
      h.h2Dialing = false;
      if (dialed && (*dialed)->multiplexed()) {
        h.shared.push_back({*dialed, 0, net::steadyNowMs(), 0});
        reaperWake.notify_all();
      } else if (dialed) {
        other = std::move(*dialed);
      }
    } else if (dialed) {
      other = std::move(*dialed);
    }
    changed.notify_all();
  }

  void sharedDone(const std::string& key, const Conn& conn) {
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

  Result<Conn> dial(const Target& target, Cancellation* cancel) {
    const std::string& scheme = target.scheme;
    const std::string& addr = target.addr;
    const std::optional<ProxyTarget>& proxy = target.proxy;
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
        return Conn(std::move(*h2));
      }
      stream = std::move(tls->stream);
    }
    std::weak_ptr<ConnectionHome> home;
    {
      std::lock_guard lock(mu);
      home = hostLocked(target.key).home;
    }
    return Conn(std::make_shared<Http1Connection>(std::move(stream), target.exchange, std::move(home)));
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
  Core::Target target;
  target.scheme = lowerAscii(request.scheme.empty() ? "http" : request.scheme);
  if (target.scheme != "http" && target.scheme != "https")
    return Error("unsupported protocol scheme " + quote(request.scheme));
  if (request.host.empty()) return Error("http: no Host in request URL");
  target.addr = withDefaultPort(request.host, target.scheme);

  if (core.settings.proxy) {
    auto chosen = core.settings.proxy(target.scheme, request.host);
    if (!chosen) return chosen.error();
    target.proxy = std::move(*chosen);
  }
  target.key = target.scheme + "://" + target.addr;
  if (target.proxy) target.key += "|" + target.proxy->poolKey();

  // How the connections dialled for this key carry exchanges.
  ExchangeSettings& exchange = target.exchange;
  exchange.absoluteForm = target.proxy && target.scheme == "http" && target.proxy->scheme != "socks5";
  if (exchange.absoluteForm) exchange.proxyAuthorization = target.proxy->basicAuthorization();
  exchange.requestGzip = core.settings.compression;
  exchange.expectContinueWaitMs = core.settings.expectContinueWaitMs;
  exchange.maxHeadBytes = core.settings.maxHeadBytes;
  bool mayUseHttp2 = target.scheme == "https" && core.settings.http2;

  Conn refusedBy;
  for (int attempt = 0;; ++attempt) {
    auto got = core.acquire(target, mayUseHttp2, request.cancel, refusedBy.get());
    if (!got) return got.error();
    Conn conn = std::move(*got);
    bool retryable = false;
    auto response = conn->exchange(request, &retryable);
    if (conn->multiplexed()) core.sharedDone(target.key, conn);
    if (response.ok() || !retryable || attempt >= kMaxRetries) return response;
    // Not processed: again, on another connection. A lent connection that
    // failed is closed with its last reference; a shared one refused it.
    if (conn->multiplexed()) refusedBy = std::move(conn);
  }
}

}  // namespace brindlow::transport
