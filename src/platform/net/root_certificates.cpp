/*
 * Turns certificate-authority PEM into trusted roots. rootCertificateDers walks every block with
 * decodePem and keeps each header-free CERTIFICATE block that checkCertificate accepts.
 * checkRootCertificates runs the same walk and, only when it yields nothing, walks the data again
 * to pick the message to report.
 */
#include "platform/net/root_certificates.h"

#include <openssl/x509.h>

#include "platform/net/pem.h"

namespace brindlow::net {

namespace {

// Success when der is one whole X.509 certificate; else why not.
Result<void> checkCertificate(const std::string& der) {
  const auto* start = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* p = start;
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return Error("x509: malformed certificate");
  X509_free(cert);
  // The end pointer is compared after parsing so that a whole certificate followed by extra bytes
  // fails with "x509: trailing data" instead of passing.
  if (p != start + der.size()) return Error("x509: trailing data");
  return {};
}

bool isTrustable(const PemBlock& block) { return block.type == "CERTIFICATE" && !block.hasHeaders; }

}  // namespace

std::vector<std::string> rootCertificateDers(std::string_view pem) {
  std::vector<std::string> out;
  for (std::string_view rest = pem;;) {
    auto block = decodePem(rest, &rest);
    if (!block) break;
    if (isTrustable(*block) && checkCertificate(block->bytes).ok()) out.push_back(std::move(block->bytes));
  }
  return out;
}

Result<void> checkRootCertificates(std::string_view pem) {
  if (!rootCertificateDers(pem).empty()) return {};
  // Reached only when no certificate passed, so the first header-free certificate block that fails
  // to parse decides the message; blocks of other types are skipped.
  for (std::string_view rest = pem; !rest.empty();) {
    auto block = decodePem(rest, &rest);
    if (!block) return Error("unable to parse bytes as PEM block");
    if (!isTrustable(*block)) continue;
    if (auto parsed = checkCertificate(block->bytes); !parsed)
      return Error(std::string("failed to parse certificate: ") + parsed.error().message());
  }
  return Error("no valid certificate authority data seen");
}

}  // namespace brindlow::net
