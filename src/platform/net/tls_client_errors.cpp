/*
 * Turns OpenSSL failures into fixed error texts. verifyFailureText maps a certificate verification
 * code to a reason and lists the leaf's subject alternative names when the host or IP check
 * failed. sslQueueText reads the first error on OpenSSL's queue, turning peer alerts into "remote
 * error: tls: ..." and a first record that is not TLS into one fixed message.
 */
#include "platform/net/tls_client_errors.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "platform/net/dial.h"

namespace brindlow::net {

namespace {

// Lowers only the first character, so the library text reads as a clause after "x509: ".
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Collects DNS names when ips is false, or IP addresses as text when ips is true. *any reports
// whether the certificate has a DNS or IP name of either kind, so a caller can tell a certificate
// with no SANs from one whose SANs are only of the other kind.
std::vector<std::string> subjectAltNames(X509* cert, bool ips, bool* any) {
  std::vector<std::string> out;
  *any = false;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS || n->type == GEN_IPADD) *any = true;
    if (n->type == GEN_DNS && !ips) {
      const unsigned char* p = ASN1_STRING_get0_data(n->d.dNSName);
      out.emplace_back(reinterpret_cast<const char*>(p), ASN1_STRING_length(n->d.dNSName));
    } else if (n->type == GEN_IPADD && ips) {
      const unsigned char* p = ASN1_STRING_get0_data(n->d.iPAddress);
      int len = ASN1_STRING_length(n->d.iPAddress);
      char buf[64] = {0};
      // An IP SAN holds 4 bytes for IPv4 or 16 for IPv6; any other length leaves buf empty and is
      // skipped.
      if (len == 4) inet_ntop(AF_INET, p, buf, sizeof buf);
      if (len == 16) inet_ntop(AF_INET6, p, buf, sizeof buf);
      if (buf[0]) out.emplace_back(buf);
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Example: {"a.test", "b.test"} becomes "a.test, b.test".
std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

std::string verifyFailureText(X509* leaf, long code, const std::string& serverName) {
  std::string why;
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      why = "certificate signed by unknown authority";
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      why = "certificate has expired or is not yet valid";
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      X509* cert = leaf;
      bool ip = isIpLiteral(serverName);
      bool any = false;
      auto names = cert ? subjectAltNames(cert, ip, &any) : std::vector<std::string>{};
      // No DNS or IP SAN at all, with a host name wanted, means only the Common Name could have
      // matched, and the host flags set in tls_client.cpp never check the subject.
      if (!any && !ip) {
        why = "certificate relies on legacy Common Name field, use SANs instead";
      } else if (names.empty()) {
        why = ip ? "cannot validate certificate for " + serverName + " because it doesn't contain any IP SANs"
                 : "certificate is not valid for any names, but wanted to match " + serverName;
      } else {
        why = "certificate is valid for " + joinNames(names) + ", not " + serverName;
      }
      break;
    }
    default:
      why = lowerFirst(X509_verify_cert_error_string(code));
  }
  return "tls: failed to verify certificate: x509: " + why;
}

std::string sslQueueText(const char* fallback) {
  // Only the first queued error is described, but the whole queue is cleared so later calls start
  // empty.
  unsigned long e = ERR_peek_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  const char* r = ERR_reason_error_string(e);
  std::string reason = r ? r : "error";
  // Example: the reason "tlsv1 alert unknown ca" becomes "remote error: tls: unknown ca".
  for (const char* p : {"sslv3 alert ", "tlsv1 alert ", "tlsv13 alert "}) {
    if (reason.rfind(p, 0) == 0) return "remote error: tls: " + reason.substr(std::strlen(p));
  }
  int code = ERR_GET_REASON(e);
  // These reasons arise when the peer's first bytes are not a TLS record, such as a plain HTTP
  // reply.
  if (code == SSL_R_WRONG_VERSION_NUMBER || code == SSL_R_PACKET_LENGTH_TOO_LONG ||
      code == SSL_R_HTTP_REQUEST || code == SSL_R_HTTPS_PROXY_REQUEST)
    return "tls: first record does not look like a TLS handshake";
  return "tls: " + reason;
}

}  // namespace brindlow::net
