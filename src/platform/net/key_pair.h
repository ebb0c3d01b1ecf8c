#pragma once
// The certificate pair made by parseKeyPair (tls_listener.h): the endpoint's
// certificate, and client certificates (client_certificate.cpp). Internal to
// net/.

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brindlow::net {

enum class KeyKind { Rsa, Ecdsa, Ed25519 };

class KeyPair {
 public:
  // Takes ownership of leaf and key.
  KeyPair(std::vector<std::string> chainDer, X509* leaf, EVP_PKEY* key);
  ~KeyPair();
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;

  // DER of every certificate, leaf first, as the text held them.
  const std::vector<std::string>& chainDer() const { return chainDer_; }
  X509* leaf() const { return leaf_; }
  EVP_PKEY* privateKey() const { return key_; }

  KeyKind kind() const { return kind_; }
  // RSA: the modulus length in bytes; 0 otherwise.
  size_t rsaModulusBytes() const { return rsaModulusBytes_; }
  // ECDSA: the TLS 1.3 signature scheme bound to the key's curve
  // (0x0403, 0x0503, 0x0603), 0 for a curve TLS 1.3 cannot sign with.
  uint16_t ecdsaTls13Scheme() const { return ecdsaTls13Scheme_; }

 private:
  std::vector<std::string> chainDer_;
  X509* leaf_;
  EVP_PKEY* key_;
  KeyKind kind_ = KeyKind::Rsa;
  size_t rsaModulusBytes_ = 0;
  uint16_t ecdsaTls13Scheme_ = 0;
};

}  // namespace brindlow::net
