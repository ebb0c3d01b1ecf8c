#include "platform/net/root_certificates.h"

#include <openssl/x509.h>

#include "platform/net/pem.h"

namespace brindlow::net {

namespace {

// "" when der is one whole X.509 certificate; else why not.
std::string certificateProblem(const std::string& der) {
  const auto* start = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* p = start;
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return "x509: malformed certificate";
  X509_free(cert);
  if (p != start + der.size()) return "x509: trailing data";
  return "";
}

bool isTrustable(const PemBlock& block) { return block.type == "CERTIFICATE" && !block.hasHeaders; }

}  // namespace

std::vector<std::string> rootCertificateDers(std::string_view pem) {
  std::vector<std::string> out;
  for (std::string_view rest = pem;;) {
    auto block = decodePem(rest, &rest);
    if (!block) break;
    if (isTrustable(*block) && certificateProblem(block->bytes).empty()) out.push_back(std::move(block->bytes));
  }
  return out;
}

std::string rootCertificatesProblem(std::string_view pem) {
  if (!rootCertificateDers(pem).empty()) return "";
  for (std::string_view rest = pem; !rest.empty();) {
    auto block = decodePem(rest, &rest);
    if (!block) return "unable to parse bytes as PEM block";
    if (!isTrustable(*block)) continue;
    std::string why = certificateProblem(block->bytes);
    if (!why.empty()) return "failed to parse certificate: " + why;
  }
  return "no valid certificate authority data seen";
}

}  // namespace brindlow::net
