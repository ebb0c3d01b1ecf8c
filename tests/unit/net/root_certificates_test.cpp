#include "platform/net/root_certificates.h"

#include <gtest/gtest.h>

#include "unit/transport/peers.h"
#include "unit/results.h"

namespace brindlow::net {
namespace {

using testpeers::TestPki;

std::string der(X509* cert) {
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return s;
}

// A CERTIFICATE block whose content is base-64 of something else.
const std::string kBadCert = "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n";

TEST(RootCertificates, Problems) {
  TestPki pki;
  const std::string cert = pki.ca.certPem;
  const std::string key = pki.ca.keyPem;
  const std::string withHeaders = "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\n" + cert.substr(28);
  struct Case {
    const char* name;
    std::string pem;
    const char* problem;
  };
  const Case cases[] = {
      {"one certificate", cert, ""},
      {"text around a certificate", "# my cluster\n" + cert + "trailing words", ""},
      {"a good one among bad ones", kBadCert + key + cert, ""},
      {"not PEM at all", "just some text", "unable to parse bytes as PEM block"},
      {"a key only", key, "no valid certificate authority data seen"},
      {"broken certificate", kBadCert, "failed to parse certificate: x509: malformed certificate"},
      {"certificate with headers is skipped", withHeaders, "no valid certificate authority data seen"},
      {"good key then junk", key + "junk", "unable to parse bytes as PEM block"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textOf(checkRootCertificates(c.pem)), c.problem) << c.name;
  }
}

// The trusted roots are exactly the certificates of the data that parse,
// whatever stands before them: the start-up check and the trust store agree.
TEST(RootCertificates, TheRootsAreTheCertificatesThatParse) {
  TestPki pki;
  const std::string withHeaders =
      "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\n" + pki.server.certPem.substr(28);
  auto roots = rootCertificateDers(kBadCert + pki.ca.certPem + pki.ca.keyPem + withHeaders + pki.server.certPem);
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0], der(pki.ca.cert));
  EXPECT_EQ(roots[1], der(pki.server.cert));
  EXPECT_TRUE(rootCertificateDers(kBadCert + pki.ca.keyPem).empty());
  EXPECT_TRUE(rootCertificateDers("").empty());
}

}  // namespace
}  // namespace brindlow::net
