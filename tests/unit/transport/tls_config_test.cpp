#include "platform/transport/tls_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "platform/transport/cert_file_cache.h"
#include "unit/transport/peers.h"

namespace brindlow::transport {
namespace {

using testpeers::KeyCert;
using testpeers::makeCert;
using testpeers::TestPki;

std::string thrown(const kubeconfig::ClientConfig& config) {
  try {
    buildTlsClientConfig(config);
    return "<no error>";
  } catch (const Error& e) {
    return e.message();
  }
}

class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char name[] = "/tmp/brindlow-tls-XXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    [[maybe_unused]] ssize_t n = ::write(fd, content.data(), content.size());
    ::close(fd);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(TlsConfig, TakesOverTheSettings) {
  TestPki pki;
  kubeconfig::ClientConfig config;
  config.caData = pki.ca.certPem;
  config.serverName = "kubernetes.default";
  auto tls = buildTlsClientConfig(config);
  EXPECT_EQ(tls.caPem, pki.ca.certPem);
  EXPECT_EQ(tls.serverName, "kubernetes.default");
  EXPECT_FALSE(tls.insecureSkipVerify);

  // A file is read only when there is no inline data.
  TempFile file(pki.server.certPem);
  config.caFile = file.path();
  EXPECT_EQ(buildTlsClientConfig(config).caPem, pki.ca.certPem);
  config.caData.clear();
  EXPECT_EQ(buildTlsClientConfig(config).caPem, pki.server.certPem);

  // An empty file leaves the system's roots in force.
  TempFile empty("");
  config.caFile = empty.path();
  EXPECT_EQ(buildTlsClientConfig(config).caPem, "");

  kubeconfig::ClientConfig insecure;
  insecure.insecure = true;
  EXPECT_TRUE(buildTlsClientConfig(insecure).insecureSkipVerify);
}

TEST(TlsConfig, StartUpErrors) {
  TestPki pki;
  kubeconfig::ClientConfig config;
  config.caData = pki.ca.certPem;
  config.insecure = true;
  EXPECT_EQ(thrown(config), "specifying a root certificates file with the insecure flag is not allowed");
  config.caData.clear();
  config.caFile = "/nonexistent/ca.crt";
  EXPECT_EQ(thrown(config), "specifying a root certificates file with the insecure flag is not allowed");
  config.insecure = false;
  EXPECT_EQ(thrown(config), "open /nonexistent/ca.crt: no such file or directory");
  config.caFile = "/tmp";
  EXPECT_EQ(thrown(config), "read /tmp: is a directory");
}

TEST(TlsConfig, RootCertificateErrorsEndStartUp) {
  TestPki pki;
  kubeconfig::ClientConfig config;
  config.caData = pki.ca.keyPem;
  EXPECT_EQ(thrown(config), "unable to load root certificates: no valid certificate authority data seen");
  config.caData = "junk";
  EXPECT_EQ(thrown(config), "unable to load root certificates: unable to parse bytes as PEM block");
  config.caData = "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(thrown(config),
            "unable to load root certificates: failed to parse certificate: x509: malformed certificate");
}

std::string settingsError(const kubeconfig::ClientConfig& config, bool pluginCerts = false) {
  try {
    buildTlsSettings(config, pluginCerts);
    return "<no error>";
  } catch (const Error& e) {
    return e.message();
  }
}

TEST(TlsConfig, WhenSettingsAreNeeded) {
  kubeconfig::ClientConfig config;
  config.bearerToken = "t";
  config.username = "u";
  EXPECT_FALSE(buildTlsSettings(config, false).has_value());
  // A plugin's certificate source alone needs settings: the system's roots.
  auto withPlugin = buildTlsSettings(config, true);
  ASSERT_TRUE(withPlugin.has_value());
  EXPECT_EQ(withPlugin->tls.caPem, "");
  EXPECT_FALSE(withPlugin->parsedCertificate);
  EXPECT_FALSE(withPlugin->certificateFiles);
}

TEST(TlsConfig, ClientCertificateParsedOnceOrFileBacked) {
  TestPki pki;
  KeyCert client = makeCert("client", "", &pki.ca, false);
  TempFile certFile(client.certPem);
  TempFile keyFile(client.keyPem);
  kubeconfig::ClientConfig config;
  config.caData = pki.ca.certPem;

  // Inline data: parsed now.
  config.certData = client.certPem;
  config.keyData = client.keyPem;
  auto inlined = buildTlsSettings(config, false);
  ASSERT_TRUE(inlined.has_value());
  ASSERT_TRUE(inlined->parsedCertificate);
  EXPECT_EQ(inlined->parsedCertificate->chainPem, client.certPem);
  EXPECT_FALSE(inlined->certificateFiles);

  // One from data, one from a file: still parsed now (not file-backed).
  config.keyData.clear();
  config.keyFile = keyFile.path();
  auto mixed = buildTlsSettings(config, false);
  ASSERT_TRUE(mixed.has_value());
  EXPECT_TRUE(mixed->parsedCertificate);
  EXPECT_FALSE(mixed->certificateFiles);

  // Both from files: the certificate-file cache.
  config.certData.clear();
  config.certFile = certFile.path();
  auto files = buildTlsSettings(config, false);
  ASSERT_TRUE(files.has_value());
  EXPECT_FALSE(files->parsedCertificate);
  ASSERT_TRUE(files->certificateFiles);
  auto got = files->certificateFiles->get();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ((*got)->keyPem, client.keyPem);

  // A file-backed pair that does not parse is no start-up error: the cache
  // keeps the error for the handshakes.
  TempFile junk("junk");
  config.keyFile = junk.path();
  auto broken = buildTlsSettings(config, false);
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(std::string(broken->certificateFiles->get().error().message()),
            "tls: failed to find any PEM data in key input");

  // Not from files: the TLS stack's text ends start-up.
  config.keyFile.clear();
  config.keyData = "junk";
  EXPECT_EQ(settingsError(config), "tls: failed to find any PEM data in key input");
  config.keyData = pki.server.keyPem;
  EXPECT_EQ(settingsError(config), "tls: private key does not match public key");
  testpeers::freeKeyCert(client);
}

TEST(TlsConfig, StartUpErrorsInOrder) {
  TestPki pki;
  kubeconfig::ClientConfig config;
  // Files are read first (CA, certificate, key), then the roots checked,
  // then the pair parsed.
  config.caData = "junk";
  config.certFile = "/nonexistent/client.crt";
  config.keyFile = "/nonexistent/client.key";
  EXPECT_EQ(settingsError(config), "open /nonexistent/client.crt: no such file or directory");
  config.certFile = "";
  config.certData = "junk";
  EXPECT_EQ(settingsError(config), "open /nonexistent/client.key: no such file or directory");
  config.keyFile = "";
  config.keyData = "junk";
  EXPECT_EQ(settingsError(config), "unable to load root certificates: unable to parse bytes as PEM block");
  config.caData = pki.ca.certPem;
  EXPECT_EQ(settingsError(config), "tls: failed to find any PEM data in certificate input");
  config.insecure = true;
  EXPECT_EQ(settingsError(config), "specifying a root certificates file with the insecure flag is not allowed");
}

}  // namespace
}  // namespace brindlow::transport
