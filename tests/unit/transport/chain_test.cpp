// Building the two decoration chains from one client configuration.

#include "platform/transport/chain.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/net/dial.h"
#include "unit/transport/exchange_helpers.h"
#include "unit/transport/peers.h"

namespace brindlow::transport {
namespace {

using testpeers::errorText;
using testpeers::KeyCert;
using testpeers::makeCert;
using testpeers::makeRequest;
using testpeers::PeerConn;
using testpeers::SeenRequest;
using testpeers::serverContext;
using testpeers::TestPki;
using testpeers::TestServer;

std::string buildError(const kubeconfig::ClientConfig& config, ChainKind kind = ChainKind::Ordinary) {
  try {
    buildChain(config, kind, std::nullopt);
    return "<no error>";
  } catch (const Error& e) {
    return e.message();
  }
}

// The request that the upgrade chain hands back for a plain request.
OutboundRequest captured(const Chain& chain, const http::Header& header = {}) {
  OutboundRequest request = makeRequest("GET", "https", "api:6443", "/api");
  request.header = header;
  auto r = chain.roundTripper->roundTrip(request);
  EXPECT_TRUE(r.ok()) << errorText(r);
  EXPECT_EQ((*r)->status, 200);
  return r && (*r)->captured ? *(*r)->captured : OutboundRequest{};
}

class TempDir {
 public:
  TempDir() {
    char dir[] = "/tmp/brindlow-chain-XXXXXX";
    dir_ = mkdtemp(dir);
  }
  ~TempDir() {
    for (const auto& f : files_) std::remove(f.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::trunc) << content;
    files_.push_back(path);
    return path;
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
  std::vector<std::string> files_;
};

TEST(Chain, StartUpFailures) {
  TempDir dir;
  kubeconfig::ClientConfig config;
  config.username = "u";
  config.bearerTokenFile = dir.write("token", "t");
  EXPECT_EQ(buildError(config), "username/password or bearer token may be set, but not both");
  EXPECT_EQ(buildError(config, ChainKind::Upgrade), "username/password or bearer token may be set, but not both");

  kubeconfig::ClientConfig empty;
  empty.bearerTokenFile = dir.write("empty", " \n");
  EXPECT_EQ(buildError(empty), "read empty token from file \"" + empty.bearerTokenFile + "\"");
  kubeconfig::ClientConfig missing;
  missing.bearerTokenFile = dir.path("missing");
  EXPECT_EQ(buildError(missing), "failed to read token file \"" + missing.bearerTokenFile + "\": open " +
                                     missing.bearerTokenFile + ": no such file or directory");

  // TLS settings come before the user name check.
  config.caData = "junk";
  EXPECT_EQ(buildError(config), "unable to load root certificates: unable to parse bytes as PEM block");
}

TEST(Chain, DecorationsInOrder) {
  TempDir dir;
  kubeconfig::ClientConfig config;
  config.host = "https://api:6443";
  config.bearerToken = "abc";
  config.impersonate.userName = "jane";
  config.impersonate.groups = {"g"};
  // The plugin's step is innermost: it sees the bearer token already set.
  std::vector<std::string> seenByPlugin;
  Attachment plugin;
  plugin.wrap = [&](std::shared_ptr<RoundTripper> next) {
    struct Step : RoundTripper {
      std::shared_ptr<RoundTripper> next;
      std::vector<std::string>* seen;
      Result<std::unique_ptr<Response>> roundTrip(const OutboundRequest& r) override {
        seen->push_back(r.header.value("Authorization") + "|" + r.header.value("Impersonate-User"));
        return next->roundTrip(r);
      }
    };
    auto s = std::make_shared<Step>();
    s->next = std::move(next);
    s->seen = &seenByPlugin;
    return std::shared_ptr<RoundTripper>(s);
  };
  Chain upgrade = buildChain(config, ChainKind::Upgrade, plugin);
  EXPECT_FALSE(upgrade.tls.has_value());
  auto r = captured(upgrade);
  EXPECT_EQ(r.header.value("Authorization"), "Bearer abc");
  EXPECT_EQ(r.header.value("Impersonate-User"), "jane");
  EXPECT_EQ(r.header.values("Impersonate-Group"), std::vector<std::string>{"g"});
  EXPECT_EQ(seenByPlugin, std::vector<std::string>{"Bearer abc|jane"});

  // The client's own Authorization passes untouched; its empty one is replaced.
  http::Header own;
  own.add("Authorization", "Bearer mine");
  EXPECT_EQ(captured(upgrade, own).header.values("Authorization"), std::vector<std::string>{"Bearer mine"});
  http::Header emptyOwn;
  emptyOwn.add("Authorization", "");
  EXPECT_EQ(captured(upgrade, emptyOwn).header.values("Authorization"), std::vector<std::string>{"Bearer abc"});

  // Basic with a user name; a password alone adds nothing.
  kubeconfig::ClientConfig basic;
  basic.username = "aladdin";
  basic.password = "opensesame";
  EXPECT_EQ(captured(buildChain(basic, ChainKind::Upgrade, std::nullopt)).header.value("Authorization"),
            "Basic YWxhZGRpbjpvcGVuc2VzYW1l");
  kubeconfig::ClientConfig passwordOnly;
  passwordOnly.password = "opensesame";
  EXPECT_FALSE(captured(buildChain(passwordOnly, ChainKind::Upgrade, std::nullopt)).header.has("Authorization"));
}

TEST(Chain, TokenFile) {
  TempDir dir;
  kubeconfig::ClientConfig config;
  config.bearerTokenFile = dir.write("token", "from-file\n");
  // No inline token: read at start-up, trimmed.
  Chain chain = buildChain(config, ChainKind::Upgrade, std::nullopt);
  EXPECT_EQ(captured(chain).header.value("Authorization"), "Bearer from-file");

  // The loader's copy of the content (untrimmed) stands in when the file
  // cannot be read from the first request on: trimmed like a read.
  config.bearerToken = "loaded-at-start\n";
  config.bearerTokenFile = dir.path("gone");
  Chain fallback = buildChain(config, ChainKind::Upgrade, std::nullopt);
  EXPECT_EQ(captured(fallback).header.value("Authorization"), "Bearer loaded-at-start");

  // With both, the file wins whenever it can be read.
  config.bearerTokenFile = dir.write("other", "  newer \n");
  Chain both = buildChain(config, ChainKind::Upgrade, std::nullopt);
  EXPECT_EQ(captured(both).header.value("Authorization"), "Bearer newer");

  // The loader's copy of a file of white space only: start-up goes on, and
  // requests carry no Authorization until a read of the file gives a token.
  kubeconfig::ClientConfig blank;
  blank.bearerToken = " \n\t";
  blank.bearerTokenFile = dir.write("blank", " \n\t");
  Chain waiting = buildChain(blank, ChainKind::Upgrade, std::nullopt);
  EXPECT_FALSE(captured(waiting).header.has("Authorization"));
  dir.write("blank", "late\n");
  EXPECT_EQ(captured(waiting).header.value("Authorization"), "Bearer late");
}

TEST(Chain, TlsSettingsPerChain) {
  TestPki pki;
  kubeconfig::ClientConfig config;
  config.caData = pki.ca.certPem;
  config.serverName = "kubernetes";
  Chain ordinary = buildChain(config, ChainKind::Ordinary, std::nullopt);
  Chain upgrade = buildChain(config, ChainKind::Upgrade, std::nullopt);
  ASSERT_TRUE(ordinary.tls && upgrade.tls);
  EXPECT_EQ(upgrade.tls->caPem, pki.ca.certPem);
  EXPECT_EQ(upgrade.tls->serverName, "kubernetes");
  EXPECT_FALSE(upgrade.tls->clientCert);  // nothing to present

  // A plugin's certificate source: its error fails, none lets none be sent.
  Attachment plugin;
  int asked = 0;
  plugin.certSource = [&]() -> Result<std::shared_ptr<const net::ClientCertificate>> {
    ++asked;
    return std::shared_ptr<const net::ClientCertificate>();
  };
  kubeconfig::ClientConfig none;
  Chain withPlugin = buildChain(none, ChainKind::Upgrade, plugin);
  ASSERT_TRUE(withPlugin.tls && withPlugin.tls->clientCert);
  auto got = withPlugin.tls->clientCert();
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(*got);
  EXPECT_EQ(asked, 1);

  // Inline certificate and key: the parsed pair, the same for every ask.
  KeyCert client = makeCert("client", "", &pki.ca, false);
  config.certData = client.certPem;
  config.keyData = client.keyPem;
  Chain withCert = buildChain(config, ChainKind::Upgrade, std::nullopt);
  ASSERT_TRUE(withCert.tls->clientCert);
  auto a = withCert.tls->clientCert();
  auto b = withCert.tls->clientCert();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*a)->chainPem, client.certPem);
  testpeers::freeKeyCert(client);
}

// An HTTPS server that wants a client certificate and answers each request
// with the common name of the connection's certificate.
void answerPeerName(PeerConn& c) {
  SeenRequest r;
  while (testpeers::readRequest(c, &r)) {
    if (!c.write(testpeers::response(200, "OK", c.peerCommonName()))) return;
  }
}

std::string get(RoundTripper& rt, int port, std::string* error = nullptr) {
  auto r = rt.roundTrip(makeRequest("GET", "https", "127.0.0.1:" + std::to_string(port), "/"));
  if (!r) {
    if (error) *error = r.error().message();
    return "<error>";
  }
  return testpeers::readAll(*(*r)->body);
}

TEST(Chain, FileBackedCertificateRotatesAndClosesTheOrdinaryChainsConnections) {
  TestPki pki;
  KeyCert one = makeCert("one", "", &pki.ca, false);
  KeyCert two = makeCert("two", "", &pki.ca, false);
  TestServer server(answerPeerName,
                    testpeers::requestClientCertificates(serverContext(pki.server, {"http/1.1"}), pki.ca, true));
  TempDir dir;
  kubeconfig::ClientConfig config;
  config.host = "https://127.0.0.1:" + std::to_string(server.port());
  config.caData = pki.ca.certPem;
  config.certFile = dir.write("client.crt", one.certPem);
  config.keyFile = dir.write("client.key", one.keyPem);
  Chain chain = buildChain(config, ChainKind::Ordinary, std::nullopt);
  Chain upgrade = buildChain(config, ChainKind::Upgrade, std::nullopt);

  EXPECT_EQ(get(*chain.roundTripper, server.port()), "one");
  EXPECT_EQ(get(*chain.roundTripper, server.port()), "one");
  EXPECT_EQ(server.accepted(), 1);  // the connection is reused

  dir.write("client.crt", two.certPem);
  dir.write("client.key", two.keyPem);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // The upgrade chain reads the files through its own cache.
  auto upgradeCert = upgrade.tls->clientCert();
  ASSERT_TRUE(upgradeCert.ok());
  EXPECT_EQ((*upgradeCert)->chainPem, two.certPem);

  // Keep the first connection busy, so that the next request dials: its
  // handshake runs the rotation step, which presents the new pair and
  // closes the first connection (not its own).
  EXPECT_EQ(server.openConnections(), 1);
  auto held = chain.roundTripper->roundTrip(makeRequest("GET", "https", "127.0.0.1:" + std::to_string(server.port())));
  ASSERT_TRUE(held.ok()) << errorText(held);
  EXPECT_EQ(get(*chain.roundTripper, server.port()), "two");
  std::string error;
  testpeers::readAll(*(*held)->body, &error);
  for (int i = 0; i < 100 && server.openConnections() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.openConnections(), 1);
  EXPECT_EQ(get(*chain.roundTripper, server.port()), "two");
  testpeers::freeKeyCert(one);
  testpeers::freeKeyCert(two);
}

TEST(Chain, FileBackedCertificateThatDoesNotLoadFailsTheRequest) {
  TestPki pki;
  TestServer server(answerPeerName,
                    testpeers::requestClientCertificates(serverContext(pki.server, {"http/1.1"}), pki.ca, true));
  TempDir dir;
  kubeconfig::ClientConfig config;
  config.caData = pki.ca.certPem;
  config.certFile = dir.write("client.crt", "-----BEGIN CERTIFICATE-----\nMIIB");
  config.keyFile = dir.write("client.key", "");
  testing::internal::CaptureStderr();
  Chain chain = buildChain(config, ChainKind::Ordinary, std::nullopt);
  std::string error;
  EXPECT_EQ(get(*chain.roundTripper, server.port(), &error), "<error>");
  EXPECT_EQ(error, "tls: failed to find any PEM data in certificate input");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string err = testing::internal::GetCapturedStderr();
  // The controller's first check failed too, and said so.
  EXPECT_NE(err.find("key failed with : tls: failed to find any PEM data in certificate input"), std::string::npos)
      << err;
}

TEST(Chain, PluginDiallerDialsTheOrdinaryChain) {
  TestPki pki;
  TestServer server(answerPeerName, serverContext(pki.server, {"http/1.1"}));
  int dials = 0;
  Attachment plugin;
  plugin.dialler = [&](std::string_view address, const net::DialOptions& options) {
    ++dials;
    return net::dialTcp(address, options);
  };
  kubeconfig::ClientConfig config;
  config.caData = pki.ca.certPem;
  Chain chain = buildChain(config, ChainKind::Ordinary, plugin);
  EXPECT_EQ(get(*chain.roundTripper, server.port()), "");
  EXPECT_EQ(dials, 1);
}

}  // namespace
}  // namespace brindlow::transport
