/*
 * Builds OpenSSL keys and X.509 certificates at run time and returns them as PEM strings, so tests
 * need no key files. makeKey returns an EVP_PKEY in a shared_ptr that frees it. keyPem and certPem
 * take the raw pointer, write PEM into a memory BIO, and hand it to bioText, which copies the
 * bytes out and frees the BIO. The caller must keep the shared_ptr alive while it passes the raw
 * key on.
 */
#pragma once
// Keys and self-signed certificates made at test time, as PEM texts.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace brindlow::net::testing {

// Takes ownership of bio and frees it. The text is copied first because BIO_get_mem_data only
// points into the BIO's own buffer.
inline std::string bioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// A new key: kind "RSA" (bits), "EC" (curve), "ED25519", "ED448", "X25519".
inline std::shared_ptr<EVP_PKEY> makeKey(const std::string& kind, const std::string& param = "") {
  EVP_PKEY* key = nullptr;
  if (kind == "RSA") {
    // For RSA, param is the bit count as decimal text, 2048 when empty; std::stoi throws on text
    // that is not a number.
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(param.empty() ? 2048 : std::stoi(param)));
  } else if (kind == "EC") {
    // For EC, param names the curve, P-256 when empty.
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", param.empty() ? "P-256" : param.c_str());
  } else {
    // Any other kind is passed through as the algorithm name, and param is ignored.
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, kind.c_str());
  }
  if (key == nullptr) throw std::runtime_error("keygen failed: " + kind + " " + param);
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// PKCS #8 PEM of a private key; traditional: PKCS #1 / SEC 1 instead.
inline std::string keyPem(EVP_PKEY* key, bool traditional = false) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (traditional) {
    // The write's result is not checked, so a failed write yields an empty or partial string.
    PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  return bioText(bio);
}

// A certificate for subjectKey with the given common name, signed by
// issuerKey (self-signed when null).
inline std::string certPem(EVP_PKEY* subjectKey, const std::string& cn, EVP_PKEY* issuerKey = nullptr,
                           const std::string& issuerCn = "") {
  X509* cert = X509_new();
  // The value 2 is X.509 version 3, since the field counts from zero.
  X509_set_version(cert, 2);
  // Every certificate made here gets the same serial number.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  // The validity window runs from an hour ago to a day ahead, so a clock up to an hour behind
  // still sees the certificate as valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_NAME* issuer = X509_get_issuer_name(cert);
  // A certificate signed by another key names issuerCn as issuer; a self-signed one repeats its
  // own common name.
  const std::string& icn = issuerKey ? issuerCn : cn;
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(icn.c_str()), -1, -1,
                             0);
  X509_set_pubkey(cert, subjectKey);
  EVP_PKEY* signer = issuerKey ? issuerKey : subjectKey;
  // Ed25519 and Ed448 sign without a separate digest, so X509_sign must get a null digest for them
  // and SHA-256 for other keys.
  bool noDigest = EVP_PKEY_is_a(signer, "ED25519") || EVP_PKEY_is_a(signer, "ED448");
  // The certificate is freed before the throw, so a signing failure does not leak it.
  if (X509_sign(cert, signer, noDigest ? nullptr : EVP_sha256()) <= 0) {
    X509_free(cert);
    throw std::runtime_error("certificate signing failed");
  }
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  X509_free(cert);
  return bioText(bio);
}

}  // namespace brindlow::net::testing
