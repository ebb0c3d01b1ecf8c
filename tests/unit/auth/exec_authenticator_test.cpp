/*
 * Checks the exec credential plugin support, using a shell-script plugin in a temporary directory.
 * It covers how a new certificate closes connections dialled under the old one and when a refresh
 * after an unauthorized answer runs the plugin again. It also checks that a run started by a
 * cancelled caller still completes and is reused, and the start-up checks of attach for each chain
 * kind. The Plugin fixture's answer file is rewritten between calls to change what the next run
 * prints, and its runs file counts the runs.
 */
#include "platform/auth/exec_authenticator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/auth/attach.h"
#include "unit/eventually.h"
#include "unit/kubeconfig/test_env.h"

namespace brindlow::auth {
namespace {

using kubeconfig::testing::readFile;
using kubeconfig::testing::TempDir;

// A plugin that counts its runs and prints the answer file of the moment;
// while the hold file exists, it waits before answering.
struct Plugin {
  TempDir dir;
  // The plugin gets this path as its only argument, and the script builds the names of its runs
  // and hold files from it.
  std::string answer = dir.path() + "/answer.json";
  std::string hold = answer + ".hold";
  std::string script = dir.write("plugin",
                                 "#!/bin/sh\necho x >> \"$1.runs\"\n"
                                 "while [ -e \"$1.hold\" ]; do sleep 0.01; done\ncat \"$1\"\n");
  // Makes the script executable so the plugin command can run it.
  Plugin() { ::chmod(script.c_str(), 0755); }

  void answerWith(const std::string& token, const std::string& cert = "", const std::string& key = "",
                  bool expired = false) {
    std::string status = "\"token\":\"" + token + "\"";
    // A certificate and key are added only together, with newlines escaped by jsonText so the PEM
    // text fits inside a JSON string.
    if (!cert.empty()) status += ",\"clientCertificateData\":" + jsonText(cert) + ",\"clientKeyData\":" + jsonText(key);
    // A past expiry makes each credentials request run the plugin again instead of using the
    // cache.
    if (expired) status += ",\"expirationTimestamp\":\"2000-01-01T00:00:00Z\"";
    dir.write("answer.json", "{\"kind\":\"ExecCredential\",\"apiVersion\":\"client.authentication.k8s.io/v1\","
                             "\"status\":{" + status + "}}");
  }
  // Each run appends "x" and a newline, two bytes, so half the file size is the run count; for
  // example, 4 bytes means 2 runs.
  int runs() const { return static_cast<int>(readFile(answer + ".runs").size() / 2); }

  kubeconfig::ClientConfig config() const {
    kubeconfig::ClientConfig c;
    c.host = "https://k.test";
    kubeconfig::ExecConfig e;
    e.command = script;
    e.args = {answer};
    e.apiVersion = "client.authentication.k8s.io/v1";
    e.interactiveMode = "Never";
    c.exec = e;
    return c;
  }

  static std::string jsonText(const std::string& s) {
    std::string out = "\"";
    // Only newlines are escaped, which is enough for PEM text because it holds no quotes or
    // backslashes.
    for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out + "\"";
  }
};

// A self-signed certificate and its key, made by the openssl command.
std::pair<std::string, std::string> makeCertificate(const TempDir& dir, const std::string& name) {
  // The key and certificate are written to name.key and name.crt in dir, valid for one day, and
  // then read back as PEM text.
  std::string key = dir.path() + "/" + name + ".key", crt = dir.path() + "/" + name + ".crt";
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + key +
                    " -out " + crt + " -days 1 -subj /CN=" + name + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
  return {readFile(crt), readFile(key)};
}

// A listening socket on loopback, to dial tracked connections to.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::string address;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // bind used port 0, so the assigned port is read back with getsockname to form the address.
    address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~Listener() { ::close(fd); }
};

TEST(ExecAuthenticator, ANewCertificateClosesThePluginsConnectionsANewTokenDoesNot) {
  Plugin plugin;
  auto [cert1, key1] = makeCertificate(plugin.dir, "one");
  auto [cert2, key2] = makeCertificate(plugin.dir, "two");
  plugin.answerWith("a", cert1, key1, true);  // expired: every use runs the plugin
  auto attachment = attach(plugin.config(), transport::ChainKind::Ordinary);
  ASSERT_TRUE(attachment);
  ASSERT_TRUE(attachment->certSource && attachment->dialler);

  auto first = attachment->certSource();
  ASSERT_TRUE(first.ok()) << first.error().what();
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->chainPem, cert1);

  Listener listener;
  // This connection is dialled through the attachment, so the test can see whether a certificate
  // change closes it.
  auto conn = attachment->dialler(listener.address, net::DialOptions{});
  ASSERT_TRUE(conn.ok()) << conn.error().what();

  plugin.answerWith("b", cert1, key1, true);
  ASSERT_TRUE(attachment->certSource().ok());
  // The first certSource call ran the plugin once, and the expired answer makes this call run it
  // again, giving 2.
  EXPECT_EQ(plugin.runs(), 2);
  char byte;
  ASSERT_EQ(::send((*conn)->fd(), "x", 1, MSG_NOSIGNAL), 1);  // still open

  plugin.answerWith("c", cert2, key2, true);
  auto third = attachment->certSource();
  ASSERT_TRUE(third.ok());
  EXPECT_EQ((*third)->chainPem, cert2);
  // Reading now gives an error or end of stream, because the switch from cert1 to cert2 shut the
  // tracked connection down.
  auto shut = (*conn)->read(&byte, 1);
  EXPECT_TRUE(!shut.ok() || *shut == 0);  // shut down under the reader

  // A plugin that stops giving a certificate is a change too.
  auto again = attachment->dialler(listener.address, net::DialOptions{});
  ASSERT_TRUE(again.ok());
  plugin.answerWith("d");
  auto none = attachment->certSource();
  ASSERT_TRUE(none.ok());
  // An answer with only a token gives no certificate, and that counts as a change, so the second
  // connection is closed too.
  EXPECT_FALSE(*none);
  auto shutAgain = (*again)->read(&byte, 1);
  EXPECT_TRUE(!shutAgain.ok() || *shutAgain == 0);
}

TEST(ExecAuthenticator, RefreshRunsOnlyForTheCredentialsInUse) {
  Plugin plugin;
  plugin.answerWith("t");
  kubeconfig::ClientConfig config = plugin.config();
  // forEntry builds an authenticator straight from the exec entry, without going through attach.
  auto auth = ExecAuthenticator::forEntry(*config.exec, std::nullopt);
  auto used = auth->credentials(nullptr);
  ASSERT_TRUE(used.ok());
  EXPECT_TRUE(auth->credentials(nullptr).ok());
  // The second credentials call used the cache, so there is still only one run.
  EXPECT_EQ(plugin.runs(), 1);

  plugin.answerWith("u");
  ASSERT_TRUE(auth->refreshAfterUnauthorized(*used, nullptr).ok());
  EXPECT_EQ(plugin.runs(), 2);
  // A second 401 for the old credentials: another task already refreshed.
  ASSERT_TRUE(auth->refreshAfterUnauthorized(*used, nullptr).ok());
  EXPECT_EQ(plugin.runs(), 2);
  // The cache now holds the token from the refresh.
  EXPECT_EQ((*auth->credentials(nullptr))->token, "u");

  // A failed refresh keeps the cached credentials.
  plugin.dir.write("answer.json", "{}");
  auto latest = auth->credentials(nullptr);
  // The answer "{}" fails to decode, so the refresh fails and the cached token u stays in place.
  EXPECT_FALSE(auth->refreshAfterUnauthorized(*latest, nullptr).ok());
  EXPECT_EQ((*auth->credentials(nullptr))->token, "u");
}

// A plugin run is not cut short when the client that started it leaves: its
// credentials serve the requests after it, without a second run.
TEST(ExecAuthenticator, ARunOutlivesTheClientThatStartedIt) {
  Plugin plugin;
  plugin.answerWith("t");
  // While the hold file exists, the script waits after recording its run, so the run is still in
  // progress when cancel is called.
  plugin.dir.write("answer.json.hold", "");
  kubeconfig::ClientConfig config = plugin.config();
  auto auth = ExecAuthenticator::forEntry(*config.exec, std::nullopt);
  Cancellation cancel;
  std::optional<Result<std::shared_ptr<const Credentials>>> started;
  std::thread starter([&] { started.emplace(auth->credentials(&cancel)); });
  // Waits for the recorded run before cancelling, so the cancel happens during the run.
  ASSERT_TRUE(eventually([&] { return plugin.runs() == 1; }));
  cancel.cancel();
  ::unlink(plugin.hold.c_str());
  // Removing the hold file lets the script print its answer, and the starter returns that run's
  // credentials despite the cancel.
  starter.join();
  ASSERT_TRUE(started->ok()) << started->error().what();
  EXPECT_EQ((**started)->token, "t");
  auto next = auth->credentials(nullptr);
  ASSERT_TRUE(next.ok()) << next.error().what();
  EXPECT_EQ((*next)->token, "t");
  // The later call used the credentials from the first run, so the count stays at 1.
  EXPECT_EQ(plugin.runs(), 1);
}

TEST(Attach, StartUpChecksAndWhatEachChainGets) {
  Plugin plugin;
  kubeconfig::ClientConfig config = plugin.config();
  // An Upgrade chain gets an attachment without a dialler.
  EXPECT_FALSE(attach(config, transport::ChainKind::Upgrade)->dialler);

  config.bearerToken = "static";
  EXPECT_FALSE(attach(config, transport::ChainKind::Ordinary));  // static credentials win
  config.exec->apiVersion = "client.authentication.k8s.io/v2";
  auto message = [&](const kubeconfig::ClientConfig& c) -> std::string {
    try {
      attach(c, transport::ChainKind::Ordinary);
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  };
  // The version is checked even when the plugin would not be used.
  EXPECT_EQ(message(config), "exec plugin: invalid apiVersion \"client.authentication.k8s.io/v2\"");

  config = plugin.config();
  config.authProvider = kubeconfig::AuthProviderConfig{"oidc", {}, nullptr};
  EXPECT_EQ(message(config), "execProvider and authProvider cannot be used in combination");

  config = plugin.config();
  config.exec->provideClusterInfo = true;
  config.caFile = plugin.dir.path() + "/missing.crt";
  EXPECT_EQ(message(config), "failed to load CA bundle for execProvider: open " + config.caFile +
                                 ": no such file or directory");

  config.caFile.clear();
  config.proxyUrl = "ftp://proxy.test";
  // An ftp proxy URL fails. Only the message prefix is checked, because the rest of the text is
  // not fixed here.
  EXPECT_EQ(message(config).rfind("failed to get proxy URL for execProvider: ", 0), 0u) << message(config);

  config.exec.reset();
  config.authProvider = kubeconfig::AuthProviderConfig{"oidc", {{"idp-issuer-url", "https://i"}}, nullptr};
  // With exec removed, the oidc provider is checked instead, and it requires a client-id.
  EXPECT_EQ(message(config), "Must provide client-id");
  config.authProvider->config["client-id"] = "c";
  config.authProvider->config["idp-certificate-authority-data"] = "LS0tLS1CRUdJTiBYLS0tLS0K";
  // The CA data given does not parse as PEM, so loading the root certificates fails.
  EXPECT_EQ(message(config), "unable to load root certificates: unable to parse bytes as PEM block");
}

}  // namespace
}  // namespace brindlow::auth
