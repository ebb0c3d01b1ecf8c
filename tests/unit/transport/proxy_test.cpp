#include "platform/transport/proxy.h"

#include <gtest/gtest.h>

#include "unit/transport/peers.h"

namespace brindlow::transport {
namespace {

using testpeers::errorText;

TEST(NoProxyList, MatchingTable) {
  struct Case {
    const char* list;
    const char* host;
    const char* port;
    bool direct;
  };
  const Case cases[] = {
      // Domains: a bare entry covers itself and its subdomains; a leading
      // "." or "*." only the subdomains.
      {"example.com", "example.com", "443", true},
      {"example.com", "api.example.com", "443", true},
      {"example.com", "notexample.com", "443", false},
      {".example.com", "example.com", "443", false},
      {".example.com", "api.example.com", "443", true},
      {"*.example.com", "example.com", "443", false},
      {"*.example.com", "a.b.example.com", "443", true},
      {"EXAMPLE.com", "Api.Example.COM", "443", true},
      // Ports narrow an entry.
      {"example.com:6443", "example.com", "6443", true},
      {"example.com:6443", "example.com", "443", false},
      {"10.0.0.5:8443", "10.0.0.5", "8443", true},
      {"10.0.0.5:8443", "10.0.0.5", "443", false},
      {"[2001:db8::1]:443", "2001:db8::1", "443", true},
      // Addresses and blocks.
      {"10.0.0.5", "10.0.0.5", "443", true},
      {"10.0.0.5", "10.0.0.6", "443", false},
      {"10.0.0.0/8", "10.200.3.4", "443", true},
      {"10.0.0.0/8", "11.0.0.1", "443", false},
      {"192.168.1.0/25", "192.168.1.127", "443", true},
      {"192.168.1.0/25", "192.168.1.128", "443", false},
      {"2001:db8::/32", "2001:db8:ffff::1", "443", true},
      {"2001:db8::/32", "2001:db9::1", "443", false},
      // A block does not match names, only addresses.
      {"10.0.0.0/8", "ten.example", "443", false},
      // Everything.
      {"*", "anything.example", "1", true},
      {"foo.example, *", "anything.example", "1", true},
      // Lists: blanks around entries ignored, empty entries skipped.
      {" a.example , ,b.example ", "b.example", "443", true},
      {" a.example , ,b.example ", "c.example", "443", false},
      {"", "example.com", "443", false},
  };
  for (const auto& c : cases) {
    NoProxyList list(c.list);
    EXPECT_EQ(list.matches(c.host, c.port), c.direct) << "NO_PROXY=" << c.list << " host=" << c.host << ":" << c.port;
  }
}

TEST(EnvironmentProxies, Selection) {
  ProxyEnvironment env;
  env.httpProxy = "http://hp.example:3128";
  env.httpsProxy = "sp.example:8080";  // no scheme: taken as http://
  env.noProxy = "internal.example,10.0.0.0/8";
  EnvironmentProxies proxies(env);

  struct Case {
    const char* scheme;
    const char* host;
    const char* proxy;  // nullptr: direct
  };
  const Case cases[] = {
      {"https", "api.example:6443", "http://sp.example:8080"},
      {"http", "api.example:8080", "http://hp.example:3128"},
      {"https", "api.example", "http://sp.example:8080"},
      {"https", "internal.example:6443", nullptr},
      {"https", "10.1.2.3:6443", nullptr},
      // localhost and loopback never go through a proxy.
      {"https", "localhost:6443", nullptr},
      {"https", "127.0.0.1:6443", nullptr},
      {"https", "127.9.9.9:6443", nullptr},
      {"https", "[::1]:6443", nullptr},
  };
  for (const auto& c : cases) {
    auto r = proxies.proxyFor(c.scheme, c.host);
    ASSERT_TRUE(r.ok()) << errorText(r);
    if (!c.proxy) {
      EXPECT_FALSE(r->has_value()) << c.host;
    } else {
      ASSERT_TRUE(r->has_value()) << c.host;
      EXPECT_EQ((*r)->scheme + "://" + (*r)->host, c.proxy) << c.host;
    }
  }
}

TEST(EnvironmentProxies, CgiRefusesHttpProxy) {
  ProxyEnvironment env;
  env.httpProxy = "http://hp.example:3128";
  env.httpsProxy = "http://sp.example:3128";
  env.cgi = true;
  EnvironmentProxies proxies(env);
  auto r = proxies.proxyFor("http", "api.example:80");
  EXPECT_EQ(errorText(r), "refusing to use HTTP_PROXY value in CGI environment");
  // Even where NO_PROXY would have sent it direct, as the variable itself is suspect.
  EXPECT_FALSE(proxies.proxyFor("http", "127.0.0.1:80").ok());
  // HTTPS_PROXY stays usable.
  auto s = proxies.proxyFor("https", "api.example:443");
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->has_value());

  env.httpProxy.clear();
  EnvironmentProxies none(env);
  auto d = none.proxyFor("http", "api.example:80");
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->has_value());
}

TEST(EnvironmentProxies, ReadsUpperCaseFirst) {
  setenv("HTTPS_PROXY", "http://upper.example:1", 1);
  setenv("https_proxy", "http://lower.example:2", 1);
  setenv("no_proxy", "lower-only.example", 1);
  unsetenv("NO_PROXY");
  auto env = ProxyEnvironment::read();
  EXPECT_EQ(env.httpsProxy, "http://upper.example:1");
  EXPECT_EQ(env.noProxy, "lower-only.example");
  setenv("HTTPS_PROXY", "", 1);  // empty counts as unset
  EXPECT_EQ(ProxyEnvironment::read().httpsProxy, "http://lower.example:2");
  unsetenv("HTTPS_PROXY");
  unsetenv("https_proxy");
  unsetenv("no_proxy");
}

TEST(ParseProxyUrl, FormsAndCredentials) {
  struct Case {
    const char* text;
    bool fromEnv;
    const char* scheme;
    const char* host;
    const char* auth;  // Proxy-Authorization, "" for none
  };
  const Case cases[] = {
      {"http://proxy.example", false, "http", "proxy.example:80", ""},
      {"https://proxy.example", false, "https", "proxy.example:443", ""},
      {"socks5://proxy.example", false, "socks5", "proxy.example:1080", ""},
      {"socks5h://proxy.example:9050", true, "socks5", "proxy.example:9050", ""},
      {"HTTP://[::1]:3128", false, "http", "[::1]:3128", ""},
      {"proxy.example:3128", true, "http", "proxy.example:3128", ""},
      // "Aladdin:open sesame" from RFC 7617.
      {"http://Aladdin:open%20sesame@proxy.example:8080", false, "http", "proxy.example:8080",
       "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"http://user@proxy.example:8080", false, "http", "proxy.example:8080", "Basic dXNlcjo="},
  };
  for (const auto& c : cases) {
    auto r = parseProxyUrl(c.text, c.fromEnv);
    ASSERT_TRUE(r.ok()) << c.text << ": " << errorText(r);
    EXPECT_EQ(r->scheme, c.scheme) << c.text;
    EXPECT_EQ(r->host, c.host) << c.text;
    EXPECT_EQ(r->basicAuthorization(), c.auth) << c.text;
  }
}

TEST(ParseProxyUrl, ErrorsNeverShowThePassword) {
  for (const char* text : {"ftp://user:s3cret@proxy.example", "http://user:s3cret@[::1:80"}) {
    auto r = parseProxyUrl(text, false);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(errorText(r).find("s3cret"), std::string::npos) << errorText(r);
    EXPECT_EQ(errorText(r).rfind("invalid proxy address: ", 0), 0u) << errorText(r);
  }
}

TEST(CidrList, UntrimmedEntriesOnly) {
  CidrList list("10.0.0.0/8, 192.168.0.0/16,example.com,fd00::/8");
  EXPECT_TRUE(list.contains("10.1.2.3"));
  // " 192.168.0.0/16" is not a CIDR block as written.
  EXPECT_FALSE(list.contains("192.168.1.1"));
  EXPECT_TRUE(list.contains("fd12::1"));
  EXPECT_FALSE(list.contains("example.com"));
  EXPECT_TRUE(CidrList("").empty());
}

}  // namespace
}  // namespace brindlow::transport
