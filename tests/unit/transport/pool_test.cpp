#include "platform/transport/pool.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "unit/transport/exchange_helpers.h"
#include "unit/transport/http2_test_peers.h"

namespace brindlow::transport {
namespace {

using namespace testpeers;

// Answers every request on the connection with "<n>:<target>", n counting
// the connection's exchanges.
void answerAll(PeerConn& c) {
  SeenRequest req;
  for (int n = 1; readRequest(c, &req); ++n) {
    if (!c.write(response(200, "OK", std::to_string(n) + ":" + req.target))) return;
  }
}

std::string fetch(RoundTripper& rt, const OutboundRequest& req, int* status = nullptr) {
  auto r = rt.roundTrip(req);
  if (!r.ok()) return "error: " + errorText(r);
  if (status) *status = (*r)->status;
  std::string error;
  std::string body = readAll(*(*r)->body, &error);
  return error.empty() ? body : body + " error: " + error;
}

TEST(Pool, SequentialRequestsShareOneConnection) {
  TestServer server(answerAll);
  Pool pool({});
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(fetch(pool, makeRequest("GET", "http", server.address(), "/r" + std::to_string(i))),
              std::to_string(i) + ":/r" + std::to_string(i));
  }
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(pool.idleConnections(), 1);
}

// Holds answers until `count` requests are in, so that many connections
// are open at once.
class Gate {
 public:
  explicit Gate(int count) : count_(count) {}
  void arriveAndWait() {
    std::unique_lock lock(mu_);
    if (++arrived_ >= count_) cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ >= count_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_;
  int arrived_ = 0;
};

// A dialler that holds the pool's second dial until let through (at most
// 5 s, so that a pool dialling in the wrong place fails the test instead of
// hanging it), and keeps the first connection's descriptor.
class SecondDialHeld {
 public:
  // Pool settings with this dialler.
  PoolSettings settings() {
    PoolSettings s;
    s.dialler = [this](std::string_view to, const net::DialOptions& options) {
      std::unique_lock lock(mu_);
      int n = ++dials_;
      if (n == 2) cv_.wait_for(lock, std::chrono::seconds(5), [&] { return through_; });
      lock.unlock();
      auto dialed = net::dialTcp(to, options);
      if (dialed && n == 1) firstFd_ = (*dialed)->fd();
      return dialed;
    };
    return s;
  }
  // Waits until the second dial has begun: a request waits for it then.
  bool secondDialBegun() {
    return eventually([&] {
      std::lock_guard lock(mu_);
      return dials_ == 2;
    });
  }
  void letThrough() {
    std::lock_guard lock(mu_);
    through_ = true;
    cv_.notify_all();
  }
  int firstFd() const { return firstFd_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int dials_ = 0;
  bool through_ = false;
  std::atomic<int> firstFd_{-1};
};

// A request waiting for its own dial takes a connection handed back
// meanwhile; the dial, once through, leaves its connection idle.
TEST(Pool, WaitingRequestTakesAConnectionHandedBack) {
  TestServer server(answerAll);
  SecondDialHeld held;
  Pool pool(held.settings());
  auto first = pool.roundTrip(makeRequest("GET", "http", server.address(), "/a"));
  ASSERT_TRUE(first.ok()) << errorText(first);

  // The second request finds no idle connection and waits for a dial that
  // does not end until the first request's connection is back.
  std::string second;
  std::thread waiting([&] { second = fetch(pool, makeRequest("GET", "http", server.address(), "/b")); });
  EXPECT_TRUE(held.secondDialBegun());
  EXPECT_EQ(readAll(*(*first)->body), "1:/a");
  waiting.join();
  EXPECT_EQ(second, "2:/b");  // the first connection's second exchange

  held.letThrough();
  EXPECT_TRUE(eventually([&] { return pool.idleConnections() == 2 && server.accepted() == 2; }));
}

// A connection the server closed right after its answer is not handed to a
// request waiting for one, any more than it is taken from the idle list:
// the waiting request (a POST with a body, which may not go again) keeps
// waiting for its own dial instead of failing on a dead connection.
TEST(Pool, ConnectionHandedToAWaiterIsLookedAtFirst) {
  std::atomic<int> connections{0};
  TestServer server([&](PeerConn& c) {
    if (++connections > 1) return answerAll(c);
    SeenRequest req;
    if (readRequest(c, &req)) c.write(response(200, "OK", "once"));  // and closes
  });
  SecondDialHeld held;
  Pool pool(held.settings());
  auto first = pool.roundTrip(makeRequest("GET", "http", server.address(), "/a"));
  ASSERT_TRUE(first.ok()) << errorText(first);
  EXPECT_EQ(readFirst(*(*first)->body, 4), "once");
  // The server's end of the first connection has reached this side.
  EXPECT_TRUE(eventually([&] {
    pollfd p{held.firstFd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }));

  StringBody body("payload");
  auto post = makeRequest("POST", "http", server.address(), "/b");
  post.body = &body;
  post.contentLength = 7;
  std::string second;
  std::thread waiting([&] { second = fetch(pool, post); });
  EXPECT_TRUE(held.secondDialBegun());
  // The first answer's end hands its connection back while the POST waits.
  char buf[16];
  auto end = (*first)->body->read(buf, sizeof buf);
  EXPECT_TRUE(end.ok() && *end == 0) << errorText(end);
  held.letThrough();
  waiting.join();
  EXPECT_EQ(second, "1:/b");
  EXPECT_EQ(server.accepted(), 2);
}

TEST(Pool, IdleLimits) {
  struct Case {
    const char* name;
    int perHost;
    int total;
    int concurrent;
    int servers;
    int expectIdle;
  };
  const Case cases[] = {
      {"two per host", 2, 100, 5, 1, 2},
      {"no limit per host", 0, 0, 5, 1, 5},
      {"total over hosts", 0, 3, 3, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate(c.concurrent * c.servers);
    std::vector<std::unique_ptr<TestServer>> servers;
    for (int s = 0; s < c.servers; ++s) {
      servers.push_back(std::make_unique<TestServer>([&](PeerConn& conn) {
        SeenRequest req;
        if (!readRequest(conn, &req)) return;
        gate.arriveAndWait();
        conn.write(response(200, "OK", "x"));
        if (readRequest(conn, &req)) conn.write(response(200, "OK", "again"));
      }));
    }
    PoolSettings settings;
    settings.maxIdlePerHost = c.perHost;
    settings.maxIdleTotal = c.total;
    Pool pool(settings);
    std::vector<std::thread> clients;
    for (int s = 0; s < c.servers; ++s) {
      for (int i = 0; i < c.concurrent; ++i) {
        clients.emplace_back([&, s] { EXPECT_EQ(fetch(pool, makeRequest("GET", "http", servers[s]->address())), "x"); });
      }
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(pool.idleConnections(), c.expectIdle);
    // Connections beyond the limits were closed: their scripts have ended.
    int total = c.concurrent * c.servers;
    EXPECT_TRUE(eventually([&] {
      int open = 0;
      for (auto& s : servers) open += s->openConnections();
      return open == c.expectIdle;
    })) << "of " << total;
  }
}

TEST(Pool, IdleConnectionsClosedAfterTheIdleTime) {
  TestServer server(answerAll);
  PoolSettings settings;
  settings.idleTimeoutMs = 200;
  Pool pool(settings);
  EXPECT_EQ(fetch(pool, makeRequest("GET", "http", server.address())), "1:/");
  EXPECT_TRUE(eventually([&] { return pool.idleConnections() == 0 && server.openConnections() == 0; }));
  EXPECT_EQ(fetch(pool, makeRequest("GET", "http", server.address())), "1:/");
  EXPECT_EQ(server.accepted(), 2);
}

TEST(Pool, ConnectionClosedWhileIdleIsNotUsed) {
  // The server answers once and then closes, without saying so.
  TestServer server([](PeerConn& c) {
    SeenRequest req;
    if (readRequest(c, &req)) c.write(response(200, "OK", "once"));
  });
  Pool pool({});
  EXPECT_EQ(fetch(pool, makeRequest("GET", "http", server.address())), "once");
  EXPECT_TRUE(eventually([&] { return server.openConnections() == 0; }));
  // Even a request that may not be retried succeeds: the dead connection
  // is noticed before anything is sent on it.
  auto post = makeRequest("POST", "http", server.address());
  EXPECT_EQ(fetch(pool, post), "once");
  EXPECT_EQ(server.accepted(), 2);
}

TEST(Pool, RetryOnReusedConnectionClosedBeforeTheAnswer) {
  // First connection: answers one request, then reads the next one and
  // closes without answering. Later connections answer everything.
  std::atomic<int> connections{0};
  TestServer server([&](PeerConn& c) {
    int n = ++connections;
    SeenRequest req;
    if (!readRequest(c, &req)) return;
    c.write(response(200, "OK", "first"));
    if (n == 1) {
      readRequest(c, &req);
      return;  // closed with the request unanswered
    }
    while (readRequest(c, &req)) c.write(response(200, "OK", "later"));
  });

  struct Case {
    const char* name;
    const char* method;
    bool withBody;
    const char* header;
    bool retried;
  };
  const Case cases[] = {
      {"GET is retried", "GET", false, nullptr, true},
      {"HEAD is retried", "HEAD", false, nullptr, true},
      {"POST without a body is not", "POST", false, nullptr, false},
      {"POST with an idempotency key is", "POST", false, "Idempotency-Key", true},
      {"PUT with X-Idempotency-Key is", "PUT", false, "X-Idempotency-Key", true},
      {"POST with a body is not", "POST", true, nullptr, false},
      {"GET with a body is not", "GET", true, "Idempotency-Key", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connections = 0;
    Pool pool({});
    EXPECT_EQ(fetch(pool, makeRequest("GET", "http", server.address())), "first");
    int acceptedBefore = server.accepted();
    StringBody body("payload");
    auto req = makeRequest(c.method, "http", server.address());
    if (c.header) req.header.set(c.header, "k1");
    if (c.withBody) {
      req.body = &body;
      req.contentLength = 7;
    }
    auto r = pool.roundTrip(req);
    if (c.retried) {
      ASSERT_TRUE(r.ok()) << errorText(r);
      EXPECT_EQ((*r)->status, 200);
      EXPECT_EQ(server.accepted(), acceptedBefore + 1);
    } else {
      EXPECT_EQ(errorText(r), "net/http: HTTP/1.x transport connection broken: EOF");
      EXPECT_EQ(server.accepted(), acceptedBefore);
    }
  }
}

TEST(Pool, FreshConnectionFailureIsNotRetried) {
  std::atomic<int> seen{0};
  TestServer server([&](PeerConn& c) {
    SeenRequest req;
    if (readRequest(c, &req)) ++seen;
  });
  Pool pool({});
  EXPECT_EQ(fetch(pool, makeRequest("GET", "http", server.address())),
            "error: net/http: HTTP/1.x transport connection broken: EOF");
  EXPECT_EQ(server.accepted(), 1);
}

TEST(Pool, ConcurrentRequests) {
  TestServer server(answerAll);
  Pool pool({});
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        std::string got = fetch(pool, makeRequest("GET", "http", server.address(), "/p"));
        if (got.size() > 3 && got.substr(got.size() - 3) == ":/p") ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), 16 * 20);
  EXPECT_LE(pool.idleConnections(), 2);
}

TEST(Pool, ErrorTexts) {
  Pool pool({});
  auto bad = makeRequest("GET", "ftp", "h:1");
  EXPECT_EQ(errorText(pool.roundTrip(bad)), "unsupported protocol scheme \"ftp\"");
  int port;
  {
    TestServer gone([](PeerConn&) {});
    port = gone.port();
  }
  auto refused = makeRequest("GET", "http", "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(errorText(pool.roundTrip(refused)),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  Cancellation cancel;
  cancel.cancel();
  auto cancelled = makeRequest("GET", "http", "127.0.0.1:" + std::to_string(port));
  cancelled.cancel = &cancel;
  EXPECT_EQ(errorText(pool.roundTrip(cancelled)), "net/http: request canceled");
}

// ---- TLS ----

TEST(Pool, HttpsWithConfiguredRoots) {
  TestPki pki;
  TestServer server(answerAll, serverContext(pki.server, {"http/1.1"}));
  PoolSettings settings;
  settings.tls.caPem = pki.ca.certPem;
  Pool pool(settings);
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto req = makeRequest("GET", "https", std::string(host) + ":" + std::to_string(server.port()));
    EXPECT_EQ(fetch(pool, req), "1:/") << host;
  }
  // One connection per host name, each reused.
  auto again = makeRequest("GET", "https", "localhost:" + std::to_string(server.port()));
  EXPECT_EQ(fetch(pool, again), "2:/");

  PoolSettings wrongName = settings;
  wrongName.tls.serverName = "kubernetes.invalid";
  Pool strict(wrongName);
  EXPECT_EQ(fetch(strict, again),
            "error: tls: failed to verify certificate: x509: certificate is valid for localhost, not "
            "kubernetes.invalid");

  Pool systemRoots({});
  EXPECT_EQ(fetch(systemRoots, again),
            "error: tls: failed to verify certificate: x509: certificate signed by unknown authority");

  PoolSettings skip;
  skip.tls.insecureSkipVerify = true;
  Pool insecure(skip);
  EXPECT_EQ(fetch(insecure, again), "1:/");
}

// ---- proxies ----

ProxyFunc fixedProxy(const std::string& url) {
  auto p = parseProxyUrl(url, false);
  EXPECT_TRUE(p.ok()) << errorText(p);
  ProxyTarget target = p.ok() ? *p : ProxyTarget{};
  return [target](const std::string&, const std::string&) -> Result<std::optional<ProxyTarget>> {
    return std::optional<ProxyTarget>(target);
  };
}

TEST(Pool, ForwardHttpProxy) {
  std::mutex mu;
  std::vector<SeenRequest> seen;
  // The proxy answers by itself, as if it had forwarded the request.
  TestServer proxy([&](PeerConn& c) {
    SeenRequest req;
    while (readRequest(c, &req)) {
      {
        std::lock_guard lock(mu);
        seen.push_back(req);
      }
      c.write(response(200, "OK", "via proxy"));
    }
  });
  PoolSettings settings;
  settings.proxy = fixedProxy("http://alice:s%3Acret@" + proxy.address());
  Pool pool(settings);
  auto req = makeRequest("GET", "http", "api.example:8080", "/api/v1", "watch=1");
  EXPECT_EQ(fetch(pool, req), "via proxy");
  EXPECT_EQ(fetch(pool, req), "via proxy");
  EXPECT_EQ(proxy.accepted(), 1);
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "http://api.example:8080/api/v1?watch=1");
  EXPECT_EQ(seen[0].header("host"), "api.example:8080");
  // base64("alice:s:cret")
  EXPECT_EQ(seen[0].header("proxy-authorization"), "Basic YWxpY2U6czpjcmV0");
}

// A CONNECT proxy in front of the real upstream; it demands credentials
// when `user` is set.
struct SeenLine {
  std::mutex mu;
  std::string line;
  void set(std::string l) {
    std::lock_guard lock(mu);
    line = std::move(l);
  }
  std::string get() {
    std::lock_guard lock(mu);
    return line;
  }
};

std::function<void(PeerConn&)> connectProxy(int upstreamPort, std::string expectedAuth, SeenLine* seenLine) {
  return [=](PeerConn& c) {
    SeenRequest req;
    if (!readRequest(c, &req, false)) return;
    if (seenLine) seenLine->set(req.method + " " + req.target + " host=" + req.header("host"));
    if (req.method != "CONNECT") return;
    if (req.header("proxy-authorization") != expectedAuth) {
      c.write("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    c.write("HTTP/1.1 200 Connection established\r\n\r\n");
    relay(c, upstreamPort);
  };
}

TEST(Pool, ConnectProxyForHttpsTargets) {
  TestPki pki;
  TestServer upstream(answerAll, serverContext(pki.server, {"http/1.1"}));
  SeenLine seenLine;
  TestServer proxy(connectProxy(upstream.port(), "Basic dTpw", &seenLine));  // u:p
  PoolSettings settings;
  settings.tls.caPem = pki.ca.certPem;
  settings.proxy = fixedProxy("http://u:p@" + proxy.address());
  Pool pool(settings);
  auto req = makeRequest("GET", "https", "localhost:" + std::to_string(upstream.port()), "/secure");
  EXPECT_EQ(fetch(pool, req), "1:/secure");
  EXPECT_EQ(fetch(pool, req), "2:/secure");
  EXPECT_EQ(seenLine.get(), "CONNECT localhost:" + std::to_string(upstream.port()) +
                          " host=localhost:" + std::to_string(upstream.port()));
  EXPECT_EQ(proxy.accepted(), 1);

  // Wrong credentials: the proxy's refusal, and no password in the text.
  PoolSettings wrong = settings;
  wrong.proxy = fixedProxy("http://u:hunter2@" + proxy.address());
  Pool refused(wrong);
  std::string got = fetch(refused, req);
  EXPECT_EQ(got, "error: proxyconnect tcp: CONNECT failed: 407 Proxy Authentication Required");
  EXPECT_EQ(got.find("hunter2"), std::string::npos);
}

TEST(Pool, ProxyUnreachable) {
  int port;
  {
    TestServer gone([](PeerConn&) {});
    port = gone.port();
  }
  PoolSettings settings;
  settings.proxy = fixedProxy("http://u:hunter2@127.0.0.1:" + std::to_string(port));
  Pool pool(settings);
  EXPECT_EQ(fetch(pool, makeRequest("GET", "https", "api.example:6443")),
            "error: proxyconnect tcp: dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

// A SOCKS5 proxy (RFC 1928) with user/password authentication (RFC 1929)
// when user is not empty; it reaches every target at upstreamPort.
std::function<void(PeerConn&)> socksProxy(int upstreamPort, std::string user, std::string pass,
                                          std::string* seenTarget, unsigned char reply = 0) {
  return [=](PeerConn& c) {
    std::string hello;
    if (!c.readExact(2, &hello) || hello[0] != 5) return;
    std::string methods;
    if (!c.readExact(static_cast<unsigned char>(hello[1]), &methods)) return;
    bool wantAuth = !user.empty();
    if (wantAuth && methods.find('\x02') == std::string::npos) {
      c.write(std::string("\x05\xff", 2));
      return;
    }
    c.write(std::string("\x05", 1) + (wantAuth ? '\x02' : '\x00'));
    if (wantAuth) {
      std::string v, ulen, u, plen, p;
      if (!c.readExact(1, &v) || !c.readExact(1, &ulen) || !c.readExact(static_cast<unsigned char>(ulen[0]), &u) ||
          !c.readExact(1, &plen) || !c.readExact(static_cast<unsigned char>(plen[0]), &p))
        return;
      bool ok = u == user && p == pass;
      c.write(std::string("\x01", 1) + (ok ? '\x00' : '\x01'));
      if (!ok) return;
    }
    std::string head, target;
    if (!c.readExact(4, &head)) return;
    if (head[3] == '\x03') {
      std::string len;
      if (!c.readExact(1, &len) || !c.readExact(static_cast<unsigned char>(len[0]), &target)) return;
    } else if (head[3] == '\x01') {
      std::string a;
      if (!c.readExact(4, &a)) return;
      target = std::to_string(static_cast<unsigned char>(a[0])) + "." + std::to_string(static_cast<unsigned char>(a[1])) +
               "." + std::to_string(static_cast<unsigned char>(a[2])) + "." +
               std::to_string(static_cast<unsigned char>(a[3]));
    }
    std::string port;
    if (!c.readExact(2, &port)) return;
    if (seenTarget)
      *seenTarget = target + ":" +
                    std::to_string(static_cast<unsigned char>(port[0]) * 256 + static_cast<unsigned char>(port[1]));
    c.write(std::string("\x05", 1) + static_cast<char>(reply) + std::string("\x00\x01\x7f\x00\x00\x01\x00\x50", 8));
    if (reply == 0) relay(c, upstreamPort);
  };
}

TEST(Pool, Socks5Proxy) {
  TestPki pki;
  TestServer plainUpstream(answerAll);
  TestServer tlsUpstream(answerAll, serverContext(pki.server, {"http/1.1"}));
  struct Case {
    const char* name;
    const char* scheme;
    int upstreamPort;
    std::string user, pass;       // the proxy's
    std::string urlCredentials;   // the client's, "user:pass@" or ""
    unsigned char reply;
    std::string expect;
  };
  const Case cases[] = {
      {"plain target, no authentication", "http", plainUpstream.port(), "", "", "", 0, "1:/x"},
      {"TLS target with authentication", "https", tlsUpstream.port(), "bob", "pw", "bob:pw@", 0, "1:/x"},
      {"wrong password", "http", plainUpstream.port(), "bob", "pw", "bob:hunter2@", 0,
       "error: proxyconnect tcp: socks connect tcp PROXY->TARGET: username/password authentication failed"},
      {"proxy wants credentials we lack", "http", plainUpstream.port(), "bob", "pw", "", 0,
       "error: proxyconnect tcp: socks connect tcp PROXY->TARGET: no acceptable authentication methods"},
      {"target refused", "http", plainUpstream.port(), "", "", "", 5,
       "error: proxyconnect tcp: socks connect tcp PROXY->TARGET: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seenTarget;
    TestServer proxy(socksProxy(c.upstreamPort, c.user, c.pass, &seenTarget, c.reply));
    PoolSettings settings;
    settings.tls.caPem = pki.ca.certPem;
    settings.proxy = fixedProxy("socks5://" + c.urlCredentials + proxy.address());
    Pool pool(settings);
    std::string target = "localhost:" + std::to_string(c.upstreamPort);
    std::string expect = c.expect;
    if (auto at = expect.find("PROXY->TARGET"); at != std::string::npos)
      expect.replace(at, 13, proxy.address() + "->" + target);
    std::string got = fetch(pool, makeRequest("GET", c.scheme, target, "/x"));
    proxy.stop();  // the script is done with seenTarget
    EXPECT_EQ(got, expect);
    EXPECT_EQ(got.find("hunter2"), std::string::npos);
    if (c.reply == 0 && expect.rfind("error", 0) != 0) {
      EXPECT_EQ(seenTarget, target);
    }
  }
}

}  // namespace
}  // namespace brindlow::transport

// ---- HTTP/2 ----

namespace brindlow::transport {
namespace {

using namespace testpeers;

// The server's certificate and key in files, for the Node upstream.
class PemFiles {
 public:
  explicit PemFiles(const KeyCert& kc) : cert_(write(kc.certPem)), key_(write(kc.keyPem)) {}
  ~PemFiles() {
    std::remove(cert_.c_str());
    std::remove(key_.c_str());
  }
  const std::string& cert() const { return cert_; }
  const std::string& key() const { return key_; }

 private:
  static std::string write(const std::string& text) {
    char name[] = "/tmp/brindlow-pool-XXXXXX";
    int fd = mkstemp(name);
    [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
    return name;
  }
  std::string cert_;
  std::string key_;
};

class PoolHttp2 : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = std::make_unique<PemFiles>(pki_.server);
    settings_.tls.caPem = pki_.ca.certPem;
  }
  std::unique_ptr<testing::NodeServer> node(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--tls", files_->cert(), files_->key()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<testing::NodeServer>(args);
  }
  std::string host(const testing::NodeServer& n) { return "localhost:" + std::to_string(n.port()); }

  TestPki pki_;
  std::unique_ptr<PemFiles> files_;
  PoolSettings settings_;
};

// The server's session number in an /echo answer; 0 when none.
int sessionOf(const std::string& body) {
  auto at = body.find("\"session\":");
  return at == std::string::npos ? 0 : std::atoi(body.c_str() + at + 10);
}

int sessionsOf(Pool& pool, const std::string& host) {
  auto stats = pool.roundTrip(makeRequest("GET", "https", host, "/stats"));
  if (!stats.ok()) return -1;
  std::string body = readAll(*(*stats)->body);
  auto at = body.find("\"sessions\":");
  return at == std::string::npos ? -1 : std::atoi(body.c_str() + at + 11);
}

TEST_F(PoolHttp2, ConcurrentRequestsShareFewConnections) {
  auto server = node();
  Pool pool(settings_);
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 24; ++i) {
    clients.emplace_back([&, i] {
      auto req = makeRequest("GET", "https", host(*server), "/echo", "n=" + std::to_string(i));
      auto r = pool.roundTrip(req);
      if (!r.ok()) {
        ADD_FAILURE() << errorText(r);
        return;
      }
      int session = sessionOf(readAll(*(*r)->body));
      if ((*r)->status == 200 && (*r)->protoMajor == 2 && session >= 1 && session <= 4) ++good;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), 24);
  // At most four connections to a host, however busy.
  int sessions = sessionsOf(pool, host(*server));
  EXPECT_GE(sessions, 1);
  EXPECT_LE(sessions, 4);
}

TEST_F(PoolHttp2, BusyConnectionSpreadsToAnother) {
  auto server = node();
  Pool pool(settings_);
  // Eight answers held open fill the first connection's share; the next
  // request still goes on it, and another connection is dialled meanwhile.
  std::vector<std::unique_ptr<Response>> held;
  for (int i = 0; i < 9; ++i) {
    auto r = pool.roundTrip(makeRequest("GET", "https", host(*server), "/slow"));
    ASSERT_TRUE(r.ok()) << errorText(r);
    char buf[6];
    auto n = (*r)->body->read(buf, sizeof buf);
    ASSERT_TRUE(n.ok() && *n == 6u);
    held.push_back(std::move(*r));
  }
  // Once it is there, new requests go to the less busy one.
  EXPECT_TRUE(eventually([&] {
    auto r = pool.roundTrip(makeRequest("GET", "https", host(*server), "/echo"));
    return r.ok() && sessionOf(readAll(*(*r)->body)) == 2;
  }));
  EXPECT_EQ(sessionsOf(pool, host(*server)), 2);
  held.clear();
}

TEST_F(PoolHttp2, AnotherConnectionAtTheServersStreamLimit) {
  auto server = node({"--max-streams", "2"});
  Pool pool(settings_);
  // Answers whose bodies stay open hold their streams.
  std::vector<std::unique_ptr<Response>> held;
  for (int i = 0; i < 3; ++i) {
    auto r = pool.roundTrip(makeRequest("GET", "https", host(*server), "/slow"));
    ASSERT_TRUE(r.ok()) << errorText(r);
    char buf[6];
    auto n = (*r)->body->read(buf, sizeof buf);
    ASSERT_TRUE(n.ok() && *n == 6u);
    held.push_back(std::move(*r));
  }
  auto stats = pool.roundTrip(makeRequest("GET", "https", host(*server), "/stats"));
  ASSERT_TRUE(stats.ok()) << errorText(stats);
  EXPECT_NE(readAll(*(*stats)->body).find("\"sessions\":2,"), std::string::npos);
  held.clear();
}

// A stream the server did not process goes again on another connection,
// when the request is replayable.
TEST_F(PoolHttp2, RefusedExchangesGoAgainOnAnotherConnection) {
  struct Case {
    const char* path;
    const char* method;
    std::string error;  // empty: answered by the second connection
  };
  std::vector<Case> cases = {
      {"/refused", "GET", ""},
      {"/goaway-unprocessed", "GET", ""},
      {"/refused", "POST", "http2: server reset stream 1: REFUSED_STREAM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto server = node();
    Pool pool(settings_);
    if (std::string(c.path) == "/goaway-unprocessed") {  // its connection's first stream
      auto first = pool.roundTrip(makeRequest("GET", "https", host(*server), "/echo"));
      ASSERT_TRUE(first.ok()) << errorText(first);
      readAll(*(*first)->body);
    }
    auto r = pool.roundTrip(makeRequest(c.method, "https", host(*server), c.path));
    if (!c.error.empty()) {
      EXPECT_EQ(errorText(r), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << errorText(r);
    EXPECT_EQ((*r)->protoMajor, 2);
    EXPECT_NE(readAll(*(*r)->body).find("\"session\":2"), std::string::npos);
  }
}

// The pool's wait for an interim 100 holds over HTTP/2 too: a server that
// answers at once without asking for the body never gets it.
TEST_F(PoolHttp2, BodyWaitsForTheInterim100) {
  auto server = node();
  Pool pool(settings_);
  ASSERT_EQ(pool.settings().expectContinueWaitMs, 1000);
  StringBody body(std::string(100000, 'x'));
  auto req = makeRequest("PUT", "https", host(*server), "/status", "code=417");
  req.header.set("Expect", "100-continue");
  req.contentLength = 100000;
  req.body = &body;
  auto r = pool.roundTrip(req);
  ASSERT_TRUE(r.ok()) << errorText(r);
  EXPECT_EQ((*r)->protoMajor, 2);
  EXPECT_EQ((*r)->status, 417);
  EXPECT_EQ(readAll(*(*r)->body), "");
  r.value().reset();
  EXPECT_EQ(body.reads(), 0);
}

TEST_F(PoolHttp2, SwitchedOffOffersOnlyHttp1) {
  auto server = node();  // speaks HTTP/2 only
  settings_.http2 = false;
  Pool pool(settings_);
  EXPECT_EQ(errorText(pool.roundTrip(makeRequest("GET", "https", host(*server), "/echo"))),
            "remote error: tls: no application protocol");
}

}  // namespace
}  // namespace brindlow::transport
