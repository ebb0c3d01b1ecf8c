#include "platform/net/client_certificate.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <vector>

#include "platform/net/client_certificate_ssl.h"
#include "platform/net/key_pair.h"
#include "platform/net/tls_listener.h"

namespace brindlow::net {

namespace {

// What ClientCertificate::parsed holds: the pair as the key-pair parse made
// it, and the certificates behind the leaf as OpenSSL objects.
struct ParsedClientCertificate {
  std::shared_ptr<const KeyPair> pair;
  STACK_OF(X509)* chain = nullptr;

  ~ParsedClientCertificate() {
    if (chain) sk_X509_pop_free(chain, X509_free);
  }
};

}  // namespace

Result<std::shared_ptr<const ClientCertificate>> parseClientCertificate(const std::string& chainPem,
                                                                        const std::string& keyPem) {
  // The same checks and texts as the endpoint's own certificate: the TLS
  // stack's messages for a refused pair.
  auto pair = parseKeyPair(chainPem, keyPem);
  if (!pair) return pair.error();
  auto parsed = std::make_shared<ParsedClientCertificate>();
  parsed->pair = *pair;
  parsed->chain = sk_X509_new_null();
  const auto& ders = (*pair)->chainDer();
  // Only the leaf is checked; the rest of the chain goes out as far as
  // OpenSSL can read it.
  for (size_t i = 1; i < ders.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(ders[i].data());
    if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(ders[i].size()))) sk_X509_push(parsed->chain, cert);
  }
  auto out = std::make_shared<ClientCertificate>();
  out->chainPem = chainPem;
  out->keyPem = keyPem;
  out->parsed = std::move(parsed);
  return std::shared_ptr<const ClientCertificate>(std::move(out));
}

bool ClientCertificate::sameAs(const ClientCertificate& other) const {
  const auto* a = static_cast<const ParsedClientCertificate*>(parsed.get());
  const auto* b = static_cast<const ParsedClientCertificate*>(other.parsed.get());
  if (!a || !b || !a->pair || !b->pair) return chainPem == other.chainPem && keyPem == other.keyPem;
  return a->pair->chainDer() == b->pair->chainDer() &&
         EVP_PKEY_eq(a->pair->privateKey(), b->pair->privateKey()) == 1;
}

bool presentClientCertificate(SSL* ssl, const ClientCertificate& certificate) {
  const auto* parsed = static_cast<const ParsedClientCertificate*>(certificate.parsed.get());
  if (!parsed || !parsed->pair) return false;
  if (SSL_use_certificate(ssl, parsed->pair->leaf()) != 1) return false;
  if (SSL_use_PrivateKey(ssl, parsed->pair->privateKey()) != 1) return false;
  return SSL_set1_chain(ssl, parsed->chain) == 1;
}

}  // namespace brindlow::net
