#include "platform/transport/transport.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/transport/pool_config.h"
#include "unit/transport/peers.h"

namespace brindlow::transport {
namespace {

using testpeers::errorText;

// Sets environment variables for one test and restores them afterwards.
class Env {
 public:
  void set(const char* name, const char* value) {
    remember(name);
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~Env() {
    for (auto& [name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  void remember(const char* name) {
    for (auto& [n, v] : saved_)
      if (n == name) return;
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Transport, WhichPool) {
  struct Case {
    const char* name;
    std::function<void(kubeconfig::ClientConfig&)> setup;
    bool pluginCerts;
    bool dialler;
    bool dedicated;
  };
  const Case cases[] = {
      {"nothing of its own", [](auto&) {}, false, false, false},
      {"credentials alone", [](auto& c) { c.bearerToken = "t"; c.username = "u"; }, false, false, false},
      {"compression switched off alone", [](auto& c) { c.disableCompression = true; }, false, false, false},
      {"certificate authority data", [](auto& c) { c.caData = "pem"; }, false, false, true},
      {"certificate authority file", [](auto& c) { c.caFile = "/ca"; }, false, false, true},
      {"client certificate and key", [](auto& c) { c.certData = "pem"; c.keyFile = "/k"; }, false, false, true},
      {"skip verification", [](auto& c) { c.insecure = true; }, false, false, true},
      {"server name", [](auto& c) { c.serverName = "k"; }, false, false, true},
      {"proxy URL", [](auto& c) { c.proxyUrl = "http://p:1"; }, false, false, true},
      // A plugin in use brings a certificate callback and a dialler.
      {"credential plugin in use", [](auto& c) { c.exec = kubeconfig::ExecConfig{}; }, true, true, true},
      {"plugin certificate callback alone", [](auto&) {}, true, false, true},
      {"dialler alone", [](auto&) {}, false, true, true},
      // Not used because static credentials exist: nothing of its own.
      {"credential plugin not in use", [](auto& c) { c.exec = kubeconfig::ExecConfig{}; c.bearerToken = "t"; },
       false, false, false},
  };
  for (const auto& c : cases) {
    kubeconfig::ClientConfig config;
    config.host = "https://api.example";
    c.setup(config);
    EXPECT_EQ(usesDefaultPool(config, c.pluginCerts, c.dialler), !c.dedicated) << c.name;
  }
  kubeconfig::ClientConfig plain;
  EXPECT_EQ(newTransport(plain, std::nullopt, nullptr), newTransport(plain, std::nullopt, nullptr));  // one pool
  EXPECT_NE(newTransport(plain, net::TlsClientConfig{}, nullptr), newTransport(plain, std::nullopt, nullptr));
}

TEST(Transport, PoolSettingsTables) {
  Env env;
  env.set("DISABLE_HTTP2", nullptr);
  env.set("HTTP2_READ_IDLE_TIMEOUT_SECONDS", nullptr);
  env.set("HTTP2_PING_TIMEOUT_SECONDS", nullptr);
  PoolSettings d = defaultPoolSettings();
  EXPECT_EQ(d.connectTimeoutMs, 30000);
  EXPECT_EQ(d.keepAliveSeconds, 30);
  EXPECT_EQ(d.tlsHandshakeTimeoutMs, 10000);
  EXPECT_EQ(d.maxIdleTotal, 100);
  EXPECT_EQ(d.maxIdlePerHost, 2);
  EXPECT_EQ(d.idleTimeoutMs, 90000);
  EXPECT_EQ(d.expectContinueWaitMs, 1000);
  EXPECT_TRUE(d.compression);
  EXPECT_TRUE(d.http2);
  EXPECT_EQ(d.http2Settings.readIdleTimeoutSeconds, 0);
  EXPECT_EQ(d.maxHeadBytes, 10u << 20);

  kubeconfig::ClientConfig config;
  config.disableCompression = true;
  net::TlsClientConfig tls;
  tls.insecureSkipVerify = true;
  int dials = 0;
  Dialler dialler = [&dials](std::string_view, const net::DialOptions&) -> Result<std::unique_ptr<net::ByteStream>> {
    ++dials;
    return Error("no");
  };
  PoolSettings s = dedicatedPoolSettings(config, tls, dialler);
  EXPECT_EQ(s.maxIdleTotal, 0);
  EXPECT_EQ(s.maxIdlePerHost, 25);
  EXPECT_EQ(s.idleTimeoutMs, 90000);
  EXPECT_EQ(s.expectContinueWaitMs, 0);
  EXPECT_FALSE(s.compression);
  EXPECT_TRUE(s.http2);
  EXPECT_EQ(s.http2Settings.readIdleTimeoutSeconds, 30);
  EXPECT_EQ(s.http2Settings.pingTimeoutSeconds, 15);
  EXPECT_TRUE(s.tls.insecureSkipVerify);
  ASSERT_TRUE(s.dialler);
  EXPECT_FALSE(s.dialler("h:1", {}).ok());
  EXPECT_EQ(dials, 1);
}

TEST(Transport, Http2Variables) {
  struct Case {
    const char* disable;
    const char* readIdle;
    const char* ping;
    bool http2;
    int expectReadIdle;
    int expectPing;
    std::string log;  // what standard error shows, without line headers
  };
  const Case cases[] = {
      {nullptr, "0", "3", true, 0, 3, ""},
      {nullptr, "-1", "+7", true, -1, 7, ""},
      {nullptr, "", "", true, 30, 15, ""},
      {nullptr, "abc", "1.5", true, 30, 15,
       "Illegal HTTP2_READ_IDLE_TIMEOUT_SECONDS(\"abc\"): strconv.Atoi: parsing \"abc\": invalid syntax. Default value "
       "30 is used\n"
       "Illegal HTTP2_PING_TIMEOUT_SECONDS(\"1.5\"): strconv.Atoi: parsing \"1.5\": invalid syntax. Default value 15 "
       "is used\n"},
      {nullptr, "99999999999", nullptr, true, 30, 15,
       "Illegal HTTP2_READ_IDLE_TIMEOUT_SECONDS(\"99999999999\"): strconv.Atoi: parsing \"99999999999\": value out of "
       "range. Default value 30 is used\n"},
      // Disabled: the other two are not even read.
      {"1", "abc", "abc", false, 0, 15, "HTTP2 has been explicitly disabled\n"},
      {"", "5", nullptr, true, 5, 15, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.readIdle ? c.readIdle : "-") + "/" + (c.ping ? c.ping : "-"));
    Env env;
    env.set("DISABLE_HTTP2", c.disable);
    env.set("HTTP2_READ_IDLE_TIMEOUT_SECONDS", c.readIdle);
    env.set("HTTP2_PING_TIMEOUT_SECONDS", c.ping);
    kubeconfig::ClientConfig config;
    config.serverName = "k";
    testing::internal::CaptureStderr();
    PoolSettings s = dedicatedPoolSettings(config, {});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.http2, c.http2);
    if (c.http2) {
      EXPECT_EQ(s.http2Settings.readIdleTimeoutSeconds, c.expectReadIdle);
      EXPECT_EQ(s.http2Settings.pingTimeoutSeconds, c.expectPing);
    }
    // Drop the "W0102 15:04:05.000000 pid file:line] " headers.
    std::string messages;
    size_t pos = 0;
    while (pos < err.size()) {
      size_t eol = err.find('\n', pos);
      std::string line = err.substr(pos, eol - pos);
      size_t bracket = line.find("] ");
      messages += (bracket == std::string::npos ? line : line.substr(bracket + 2)) + "\n";
      pos = eol == std::string::npos ? err.size() : eol + 1;
    }
    EXPECT_EQ(messages, c.log);
    if (!c.log.empty()) {
      EXPECT_EQ(err[0], c.disable ? 'I' : 'W');
    }
  }
}

TEST(Transport, DedicatedPoolProxies) {
  Env env;
  env.set("NO_PROXY", nullptr);
  env.set("no_proxy", "10.0.0.0/8,192.168.0.0/16");
  kubeconfig::ClientConfig config;
  config.serverName = "k";
  PoolSettings s = dedicatedPoolSettings(config, {});
  // Inside a block listed in NO_PROXY: direct, whatever the proxy variables say.
  auto r = s.proxy("https", "10.20.30.40:6443");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());

  // The configuration's proxy URL carries everything, loopback included.
  config.proxyUrl = "socks5://127.0.0.1:1080";
  PoolSettings withUrl = dedicatedPoolSettings(config, {});
  for (const char* host : {"127.0.0.1:6443", "10.20.30.40:6443", "localhost:1"}) {
    auto p = withUrl.proxy("https", host);
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(p->has_value()) << host;
    EXPECT_EQ((*p)->scheme, "socks5");
  }
}

TEST(Transport, ParseWholeNumber) {
  EXPECT_EQ(*parseWholeNumber("42"), 42);
  EXPECT_EQ(*parseWholeNumber("-2147483648"), -2147483647 - 1);
  EXPECT_EQ(errorText(parseWholeNumber("2147483648")), "strconv.Atoi: parsing \"2147483648\": value out of range");
  EXPECT_EQ(errorText(parseWholeNumber("")), "strconv.Atoi: parsing \"\": invalid syntax");
  EXPECT_EQ(errorText(parseWholeNumber(" 1")), "strconv.Atoi: parsing \" 1\": invalid syntax");
  EXPECT_EQ(errorText(parseWholeNumber("-")), "strconv.Atoi: parsing \"-\": invalid syntax");
}

TEST(Transport, ConstructionErrors) {
  kubeconfig::ClientConfig badProxy;
  badProxy.proxyUrl = "ftp://user:s3cret@p:1";
  try {
    newTransport(badProxy, std::nullopt, nullptr);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.message()), "invalid proxy address: unsupported proxy scheme \"ftp\"");
  }
}

}  // namespace
}  // namespace brindlow::transport
