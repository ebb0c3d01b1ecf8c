// The key-pair parse: PEM texts of the certificate chain and the private key
// into the endpoint certificate. The order of the checks decides which
// message a bad input gets, so it follows the steps below strictly.

#include "platform/net/key_pair.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>

#include "platform/net/pem.h"
#include "platform/net/tls_listener.h"

namespace brindlow::net {

KeyPair::KeyPair(std::vector<std::string> chainDer, X509* leaf, EVP_PKEY* key)
    : chainDer_(std::move(chainDer)), leaf_(leaf), key_(key) {
  if (EVP_PKEY_is_a(key_, "EC")) {
    kind_ = KeyKind::Ecdsa;
    char name[64] = {0};
    size_t len = 0;
    if (EVP_PKEY_get_group_name(key_, name, sizeof name, &len) == 1) {
      std::string_view curve(name, len);
      if (curve == "prime256v1") ecdsaTls13Scheme_ = 0x0403;
      if (curve == "secp384r1") ecdsaTls13Scheme_ = 0x0503;
      if (curve == "secp521r1") ecdsaTls13Scheme_ = 0x0603;
    }
  } else if (EVP_PKEY_is_a(key_, "ED25519")) {
    kind_ = KeyKind::Ed25519;
  } else {
    kind_ = KeyKind::Rsa;
    rsaModulusBytes_ = static_cast<size_t>(EVP_PKEY_get_bits(key_) + 7) / 8;
  }
}

KeyPair::~KeyPair() {
  X509_free(leaf_);
  EVP_PKEY_free(key_);
}

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

PkeyPtr noKey() { return PkeyPtr(nullptr, EVP_PKEY_free); }

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The "%v" form of a list of texts: "[A B C]".
std::string bracketList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out + "]";
}

// ECDSA keys are taken on the curves TLS signs with.
bool supportedCurve(EVP_PKEY* key) {
  char name[64] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_group_name(key, name, sizeof name, &len) != 1) return false;
  std::string_view curve(name, len);
  return curve == "secp224r1" || curve == "prime256v1" || curve == "secp384r1" || curve == "secp521r1";
}

// A key in its algorithm's own DER structure: PKCS #1 for "RSA", SEC 1 for
// "EC". The whole input must be the one structure.
PkeyPtr decodeTypeSpecific(const std::string& der, const char* keyType) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", keyType, EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (dctx == nullptr) return noKey();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  int ok = OSSL_DECODER_from_data(dctx, &p, &left);
  OSSL_DECODER_CTX_free(dctx);
  PkeyPtr key(pkey, EVP_PKEY_free);
  if (ok != 1 || left != 0 || !key || !EVP_PKEY_is_a(key.get(), keyType)) return noKey();
  return key;
}

struct Pkcs8Outcome {
  PkeyPtr key = noKey();
  bool unknownType = false;  // a valid wrapping around a key type we do not take
};

Pkcs8Outcome decodePkcs8(const std::string& der) {
  Pkcs8Outcome out;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return out;
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> owner(info, PKCS8_PRIV_KEY_INFO_free);
  if (p != end) return out;
  const ASN1_OBJECT* algorithm = nullptr;
  if (PKCS8_pkey_get0(&algorithm, nullptr, nullptr, nullptr, info) != 1) return out;
  int nid = OBJ_obj2nid(algorithm);
  if (nid != NID_rsaEncryption && nid != NID_X9_62_id_ecPublicKey && nid != NID_ED25519) {
    out.unknownType = true;
    return out;
  }
  PkeyPtr key(EVP_PKCS82PKEY(info), EVP_PKEY_free);
  if (!key) return out;
  if (nid == NID_X9_62_id_ecPublicKey && !supportedCurve(key.get())) return out;
  out.key = std::move(key);
  return out;
}

bool sameRsaModulus(EVP_PKEY* a, EVP_PKEY* b) {
  BIGNUM* na = nullptr;
  BIGNUM* nb = nullptr;
  bool same = EVP_PKEY_get_bn_param(a, OSSL_PKEY_PARAM_RSA_N, &na) == 1 &&
              EVP_PKEY_get_bn_param(b, OSSL_PKEY_PARAM_RSA_N, &nb) == 1 && BN_cmp(na, nb) == 0;
  BN_free(na);
  BN_free(nb);
  return same;
}

const char* keyTypeName(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "RSA")) return "RSA";
  if (EVP_PKEY_is_a(key, "EC")) return "EC";
  if (EVP_PKEY_is_a(key, "ED25519")) return "ED25519";
  return nullptr;
}

}  // namespace

Result<std::shared_ptr<const KeyPair>> parseKeyPair(std::string_view certPem, std::string_view keyPem) {
  // The decoders tried in turn leave errors on this task's OpenSSL queue;
  // none of them may outlive the parse (a TLS call made later on the same
  // task would take them for its own failure).
  ERR_set_mark();
  struct PopErrors {
    ~PopErrors() { ERR_pop_to_mark(); }
  } popErrors;
  // 1-2: every CERTIFICATE block of the certificate text, in order.
  std::vector<std::string> chain;
  std::vector<std::string> skipped;
  for (std::string_view rest = certPem;;) {
    auto block = decodePem(rest, &rest);
    if (!block) break;
    if (block->type == "CERTIFICATE") {
      chain.push_back(std::move(block->bytes));
    } else {
      skipped.push_back(std::move(block->type));
    }
  }
  if (chain.empty()) {
    if (skipped.empty()) return Error("tls: failed to find any PEM data in certificate input");
    if (skipped.size() == 1 && endsWith(skipped[0], "PRIVATE KEY")) {
      return Error(
          "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM "
          "inputs may have been switched");
    }
    return Error(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
        "following types: " +
        bracketList(skipped));
  }

  // 3: the first key block of the key text; blocks behind it are not read.
  std::optional<PemBlock> keyBlock;
  skipped.clear();
  for (std::string_view rest = keyPem;;) {
    auto block = decodePem(rest, &rest);
    if (!block) break;
    if (block->type == "PRIVATE KEY" || endsWith(block->type, " PRIVATE KEY")) {
      keyBlock = std::move(block);
      break;
    }
    skipped.push_back(std::move(block->type));
  }
  if (!keyBlock) {
    if (skipped.empty()) return Error("tls: failed to find any PEM data in key input");
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
      return Error("tls: found a certificate rather than a key in the PEM for the private key");
    }
    return Error(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM "
        "blocks of the following types: " +
        bracketList(skipped));
  }

  // 4: only the leaf is parsed; the rest of the chain goes out as it stands.
  const auto* p = reinterpret_cast<const unsigned char*>(chain[0].data());
  X509Ptr leaf(d2i_X509(nullptr, &p, static_cast<long>(chain[0].size())), X509_free);
  if (!leaf) return Error("x509: malformed certificate");
  if (p != reinterpret_cast<const unsigned char*>(chain[0].data()) + chain[0].size()) {
    return Error("x509: trailing data");
  }

  // 5: PKCS #1, then PKCS #8, then SEC 1.
  PkeyPtr key = decodeTypeSpecific(keyBlock->bytes, "RSA");
  if (!key) {
    Pkcs8Outcome pkcs8 = decodePkcs8(keyBlock->bytes);
    if (pkcs8.unknownType) return Error("tls: found unknown private key type in PKCS#8 wrapping");
    key = std::move(pkcs8.key);
  }
  if (!key) {
    key = decodeTypeSpecific(keyBlock->bytes, "EC");
    if (key && !supportedCurve(key.get())) key.reset();
  }
  if (!key) return Error("tls: failed to parse private key");

  // 6: the key must belong to the leaf's public key.
  EVP_PKEY* pub = X509_get0_pubkey(leaf.get());
  const char* pubType = pub ? keyTypeName(pub) : nullptr;
  if (pubType == nullptr) return Error("tls: unknown public key algorithm");
  if (std::string_view(pubType) != keyTypeName(key.get())) {
    return Error("tls: private key type does not match public key type");
  }
  bool same = std::string_view(pubType) == "RSA" ? sameRsaModulus(pub, key.get()) : EVP_PKEY_eq(pub, key.get()) == 1;
  if (!same) return Error("tls: private key does not match public key");

  return std::shared_ptr<const KeyPair>(std::make_shared<KeyPair>(std::move(chain), leaf.release(), key.release()));
}

}  // namespace brindlow::net
