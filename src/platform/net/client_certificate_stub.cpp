// Minimal parse of a client certificate pair with OpenSSL's PEM readers.

#include "platform/net/client_certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace brindlow::net {

namespace {

// Takes the oldest queued OpenSSL error and drops the rest; with an empty queue it gives the
// fallback text.
std::string opensslText(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

Result<std::shared_ptr<const ClientCertificate>> parseClientCertificate(const std::string& chainPem,
                                                                        const std::string& keyPem) {
  // Clears errors left by earlier calls, so the text taken on failure belongs to this parse.
  ERR_clear_error();
  BIO* cb = BIO_new_mem_buf(chainPem.data(), static_cast<int>(chainPem.size()));
  // Only the first certificate in the chain text is read; later certificates are neither read nor
  // checked.
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  if (!cert) return Error("tls: failed to find any PEM data in certificate input: " + opensslText("no certificate"));
  BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (!key) {
    X509_free(cert);
    return Error("tls: failed to find any PEM data in key input: " + opensslText("no key"));
  }
  // The check may queue errors even when it succeeds, so the queue is cleared before returning.
  bool matches = X509_check_private_key(cert, key) == 1;
  ERR_clear_error();
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!matches) return Error("tls: private key does not match public key");
  auto out = std::make_shared<ClientCertificate>();
  out->chainPem = chainPem;
  out->keyPem = keyPem;
  // parsed stays null, so sameAs compares the PEM texts and presentClientCertificate returns false
  // for this result.
  return std::shared_ptr<const ClientCertificate>(std::move(out));
}

}  // namespace brindlow::net
