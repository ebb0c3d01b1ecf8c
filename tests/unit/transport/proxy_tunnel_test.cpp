#include "platform/transport/proxy_tunnel.h"

#include <gtest/gtest.h>

#include "platform/net/dial.h"
#include "unit/blocked_task.h"
#include "unit/transport/exchange_helpers.h"

namespace brindlow::transport {
namespace {

using namespace testpeers;

ProxyTarget proxyAt(const TestServer& s) {
  ProxyTarget p;
  p.scheme = "http";
  p.host = s.address();
  return p;
}

TEST(ConnectTunnel, ProxyAnswers) {
  struct Case {
    const char* name;
    std::string answer;  // after reading the CONNECT head
    const char* error;   // nullptr: the tunnel opens
  };
  const Case cases[] = {
      {"200", "HTTP/1.1 200 Connection established\r\n\r\n", nullptr},
      {"any 2xx", "HTTP/1.0 204 OK\r\nX-Proxy: 1\r\n\r\n", nullptr},
      {"refused", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
       "proxyconnect tcp: CONNECT failed: 403 Forbidden"},
      {"bytes before the client spoke", "HTTP/1.1 200 OK\r\n\r\nSSH-2.0", "proxyconnect tcp: unexpected data after the CONNECT answer"},
      {"not HTTP", "garbage\r\n\r\n", "proxyconnect tcp: malformed HTTP response \"garbage\""},
      {"closes", "", "proxyconnect tcp: EOF"},
      {"head cut short", "HTTP/1.1 200 OK\r\nX-A", "proxyconnect tcp: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seenHead;
    TestServer proxy([&](PeerConn& conn) {
      if (conn.readUntil("\r\n\r\n", &seenHead)) conn.write(c.answer);
    });
    auto tcp = net::dialTcp(proxy.address(), {});
    ASSERT_TRUE(tcp.ok());
    ProxyTarget p = proxyAt(proxy);
    p.hasCredentials = true;
    p.username = "u";
    p.password = "p";
    auto r = connectTunnel(**tcp, "api.example:6443", p, 10000, nullptr);
    if (c.error) {
      EXPECT_EQ(errorText(r), c.error);
    } else {
      EXPECT_TRUE(r.ok()) << errorText(r);
    }
    (*tcp)->close();
    proxy.stop();  // the script is done with seenHead
    EXPECT_EQ(seenHead,
              "CONNECT api.example:6443 HTTP/1.1\r\nHost: api.example:6443\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
  }
}

TEST(ConnectTunnel, SilentProxyTimesOutOrIsCancelled) {
  TestServer proxy([](PeerConn& c) { c.drain(); });
  auto tcp = net::dialTcp(proxy.address(), {});
  ASSERT_TRUE(tcp.ok());
  EXPECT_EQ(errorText(connectTunnel(**tcp, "a:1", proxyAt(proxy), 200, nullptr)), "proxyconnect tcp: i/o timeout");

  auto tcp2 = net::dialTcp(proxy.address(), {});
  ASSERT_TRUE(tcp2.ok());
  Cancellation cancel;
  std::atomic<long> waiting{testtasks::taskId()};
  std::thread canceller([&] {
    testtasks::waitUntilBlocked(waiting);  // in its wait for the proxy's answer
    cancel.cancel();
  });
  EXPECT_EQ(errorText(socks5Connect(**tcp2, "a:1", proxyAt(proxy), 0, &cancel)),
            "proxyconnect tcp: socks connect tcp " + proxy.address() + "->a:1: operation was canceled");
  canceller.join();
}

TEST(Socks5Connect, RequestBytes) {
  // The CONNECT request as RFC 1928 4 lays it out, for each address type.
  struct Case {
    const char* target;
    std::string bytes;
  };
  const Case cases[] = {
      {"10.1.2.3:443", std::string("\x05\x01\x00\x01\x0a\x01\x02\x03\x01\xbb", 10)},
      {"[::1]:80", std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + std::string("\x01\x00\x50", 3)},
      {"api.example:6443", std::string("\x05\x01\x00\x03\x0b", 5) + "api.example" + std::string("\x19\x2b", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string request;
    TestServer proxy([&](PeerConn& conn) {
      std::string hello;
      if (!conn.readExact(3, &hello)) return;
      conn.write(std::string("\x05\x00", 2));
      if (!conn.readExact(c.bytes.size(), &request)) return;
      // Bound address as a name, to read past.
      conn.write(std::string("\x05\x00\x00\x03\x04host\x00\x50", 11));
      conn.drain();
    });
    auto tcp = net::dialTcp(proxy.address(), {});
    ASSERT_TRUE(tcp.ok());
    ProxyTarget p = proxyAt(proxy);
    p.scheme = "socks5";
    EXPECT_TRUE(socks5Connect(**tcp, c.target, p, 10000, nullptr).ok());
    (*tcp)->close();
    proxy.stop();
    EXPECT_EQ(request, c.bytes);
  }
}

}  // namespace
}  // namespace brindlow::transport
