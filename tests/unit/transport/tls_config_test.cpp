#include "platform/transport/tls_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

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

TEST(TlsConfig, RootCertificateProblems) {
  TestPki pki;
  const std::string cert = pki.ca.certPem;
  const std::string key = pki.ca.keyPem;
  // A CERTIFICATE block whose content is base-64 of something else.
  const std::string badCert = "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n";
  const std::string withHeaders =
      "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\n" + cert.substr(28);
  struct Case {
    const char* name;
    std::string pem;
    const char* problem;
  };
  const Case cases[] = {
      {"one certificate", cert, ""},
      {"text around a certificate", "# my cluster\n" + cert + "trailing words", ""},
      {"a good one among bad ones", badCert + key + cert, ""},
      {"not PEM at all", "just some text", "unable to parse bytes as PEM block"},
      {"a key only", key, "no valid certificate authority data seen"},
      {"broken certificate", badCert, "failed to parse certificate: x509: malformed certificate"},
      {"certificate with headers is skipped", withHeaders, "no valid certificate authority data seen"},
      {"good key then junk", key + "junk", "unable to parse bytes as PEM block"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rootCertificatesProblem(c.pem), c.problem) << c.name;
  }
  kubeconfig::ClientConfig config;
  config.caData = key;
  EXPECT_EQ(thrown(config), "unable to load root certificates: no valid certificate authority data seen");
}

}  // namespace
}  // namespace brindlow::transport
