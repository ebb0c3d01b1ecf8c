#include "platform/net/tls_server_context.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>

namespace brindlow::net {

namespace {

// TLS 1.2: the four ECDHE AES-256 suites in the server's order; OpenSSL keeps
// those that fit the key.
constexpr const char kTls12Suites[] =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA";

// TLS 1.3: all three standard suites; the ClientHello callback puts them in
// the order that fits the client.
constexpr const char kTls13AesFirst[] = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char kTls13ChachaFirst[] =
    "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";

constexpr const char kGroups[] = "X25519:P-256:P-384:P-521";

// Handshake signatures: PSS and PKCS #1 v1.5 for RSA, ECDSA, Ed25519, with
// SHA-1 kept for old TLS 1.2 clients; no MD5 and no SHA-224.
constexpr const char kSignatureAlgorithms[] =
    "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:ed25519:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "RSA+SHA256:RSA+SHA384:RSA+SHA512:ECDSA+SHA1:RSA+SHA1";

constexpr long kSessionLifetimeSeconds = 604800;  // 7 days

int notesIndex() {
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

HandshakeNotes* notesOf(const SSL* ssl) { return static_cast<HandshakeNotes*>(SSL_get_ex_data(ssl, notesIndex())); }

int groupNid(uint16_t group) {
  switch (group) {
    case kGroupX25519: return NID_X25519;
    case kGroupP256: return NID_X9_62_prime256v1;
    case kGroupP384: return NID_secp384r1;
    case kGroupP521: return NID_secp521r1;
  }
  return NID_undef;
}

std::string openSslError(const std::string& what) {
  unsigned long e = ERR_peek_last_error();
  const char* reason = e ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return "tls: " + what + (reason ? std::string(": ") + reason : std::string());
}

}  // namespace

TlsServerContext::TlsServerContext(std::shared_ptr<const KeyPair> keyPair)
    : keyPair_(std::move(keyPair)),
      aesGcmHardware_(hasAesGcmHardware()),
      tickets_([](unsigned char* buf, size_t len) { return RAND_bytes(buf, static_cast<int>(len)) == 1; }) {
  key_.kind = keyPair_->kind();
  key_.rsaModulusBytes = keyPair_->rsaModulusBytes();
  key_.ecdsaTls13Scheme = keyPair_->ecdsaTls13Scheme();
}

TlsServerContext::~TlsServerContext() { SSL_CTX_free(ctx_); }

Result<std::shared_ptr<TlsServerContext>> TlsServerContext::create(std::shared_ptr<const KeyPair> keyPair) {
  std::shared_ptr<TlsServerContext> context(new TlsServerContext(std::move(keyPair)));
  if (auto r = context->configure(); !r.ok()) return r.error();
  return context;
}

Result<void> TlsServerContext::configure() {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr) return Error(openSslError("cannot make the TLS settings"));
  // Level 0: any key the key-pair parse accepts is served, and SHA-1
  // signatures stay available to TLS 1.2 clients that offer nothing else.
  SSL_CTX_set_security_level(ctx_, 0);
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx_, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx_, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION |
                                SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION);
  SSL_CTX_clear_options(ctx_, SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
  // Partial writes let writeAll() wait for the socket outside the lock;
  // released buffers keep idle connections small; the chain is ours alone.
  SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                             SSL_MODE_RELEASE_BUFFERS | SSL_MODE_NO_AUTO_CHAIN);
  SSL_CTX_set_read_ahead(ctx_, 1);
  if (SSL_CTX_set_cipher_list(ctx_, kTls12Suites) != 1 || SSL_CTX_set_ciphersuites(ctx_, kTls13ChachaFirst) != 1 ||
      SSL_CTX_set1_groups_list(ctx_, kGroups) != 1 || SSL_CTX_set1_sigalgs_list(ctx_, kSignatureAlgorithms) != 1) {
    return Error(openSslError("cannot set the TLS parameters"));
  }
  // Resumption by tickets only, sealed with keys of our own ring.
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_timeout(ctx_, kSessionLifetimeSeconds);
  SSL_CTX_set_num_tickets(ctx_, 1);
  SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx_, onTicketKey);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_client_hello_cb(ctx_, onClientHello, this);
  SSL_CTX_set_info_callback(ctx_, onInfo);
  SSL_CTX_set_app_data(ctx_, this);

  if (SSL_CTX_use_certificate(ctx_, keyPair_->leaf()) != 1) {
    return Error(openSslError("cannot use the certificate"));
  }
  if (SSL_CTX_use_PrivateKey(ctx_, keyPair_->privateKey()) != 1) {
    return Error(openSslError("cannot use the private key"));
  }
  const auto& chain = keyPair_->chainDer();
  for (size_t i = 1; i < chain.size(); ++i) {
    // OpenSSL sends certificates it has parsed, re-encoded from their
    // original bytes; one it cannot parse cannot be sent at all.
    const auto* p = reinterpret_cast<const unsigned char*>(chain[i].data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(chain[i].size()));
    if (cert == nullptr) {
      ERR_clear_error();
      return Error("tls: cannot present certificate " + std::to_string(i + 1) +
                   " of the chain: x509: malformed certificate");
    }
    if (SSL_CTX_add0_chain_cert(ctx_, cert) != 1) {
      X509_free(cert);
      return Error(openSslError("cannot add certificate " + std::to_string(i + 1) + " of the chain"));
    }
  }
  return {};
}

SSL* TlsServerContext::newSsl(HandshakeNotes* notes) const {
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr) return nullptr;
  SSL_set_ex_data(ssl, notesIndex(), notes);
  return ssl;
}

int TlsServerContext::onClientHello(SSL* ssl, int* alert, void* arg) {
  auto* self = static_cast<TlsServerContext*>(arg);
  HandshakeNotes* notes = notesOf(ssl);
  if (SSL_client_hello_isv2(ssl)) {
    notes->error = "tls: unsupported SSLv2 handshake received";
    *alert = SSL_AD_PROTOCOL_VERSION;
    return SSL_CLIENT_HELLO_ERROR;
  }
  auto extension = [ssl](unsigned int type) -> std::optional<std::string_view> {
    const unsigned char* data = nullptr;
    size_t len = 0;
    if (SSL_client_hello_get0_ext(ssl, type, &data, &len) != 1) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(data), len);
  };
  ClientHelloView hello;
  hello.legacyVersion = static_cast<uint16_t>(SSL_client_hello_get0_legacy_version(ssl));
  const unsigned char* suites = nullptr;
  size_t suitesLen = SSL_client_hello_get0_ciphers(ssl, &suites);
  hello.cipherSuites = std::string_view(reinterpret_cast<const char*>(suites), suitesLen);
  hello.supportedVersions = extension(TLSEXT_TYPE_supported_versions);
  hello.supportedGroups = extension(TLSEXT_TYPE_supported_groups);
  hello.pointFormats = extension(TLSEXT_TYPE_ec_point_formats);
  hello.signatureAlgorithms = extension(TLSEXT_TYPE_signature_algorithms);
  hello.keyShare = extension(TLSEXT_TYPE_key_share);
  hello.pskModes = extension(TLSEXT_TYPE_psk_kex_modes);

  HelloDecision d = decideHello(hello, self->key_, self->aesGcmHardware_);
  if (!d.ok) {
    notes->error = d.error;
    *alert = d.alert;
    return SSL_CLIENT_HELLO_ERROR;
  }
  // OpenSSL would take the highest version, the client's key shares in the
  // client's order, and the server's group order under TLS 1.2; the
  // decision's choices win by leaving OpenSSL no other. (Capping the
  // version also drops the downgrade marker, for clients that list TLS 1.2
  // before TLS 1.3.)
  if (d.tls13Passed) {
    SSL_set_max_proto_version(ssl, TLS1_2_VERSION);
  } else if (d.version == 0x0304) {
    bool aesFirst = d.tls13Suites.front() == 0x1301;
    SSL_set_ciphersuites(ssl, aesFirst ? kTls13AesFirst : kTls13ChachaFirst);
  }
  int nid = groupNid(d.group);
  SSL_set1_groups(ssl, &nid, 1);
  SSL_set_num_tickets(ssl, d.sendTicket ? 1 : 0);
  if (auto sni = extension(TLSEXT_TYPE_server_name)) notes->serverName = serverNameFromExtension(*sni);
  return SSL_CLIENT_HELLO_SUCCESS;
}

void TlsServerContext::onInfo(const SSL* ssl, int where, int value) {
  // OpenSSL answers a renegotiation attempt with a warning and carries on;
  // the connection must fail instead.
  if ((where & SSL_CB_WRITE_ALERT) == SSL_CB_WRITE_ALERT && (value & 0xff) == SSL_AD_NO_RENEGOTIATION) {
    if (HandshakeNotes* notes = notesOf(ssl)) notes->renegotiationRefused = true;
  }
}

int TlsServerContext::onTicketKey(SSL* ssl, unsigned char* keyName, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                                  EVP_MAC_CTX* mac, int encrypt) {
  auto* self = static_cast<TlsServerContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  auto now = TicketKeyRing::Clock::now();
  std::optional<TicketKey> key;
  bool newest = true;
  if (encrypt) {
    key = self->tickets_.sealingKey(now);
    if (!key) return -1;
    std::memcpy(keyName, key->name.data(), key->name.size());
    if (RAND_bytes(iv, 16) != 1) return -1;
  } else {
    key = self->tickets_.openingKey(keyName, now, &newest);
    if (!key) return 0;  // unknown or expired: full handshake
  }
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key->hmacKey.data(), key->hmacKey.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  int ok = EVP_MAC_CTX_set_params(mac, params) == 1 &&
           EVP_CipherInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key->aesKey.data(), iv, encrypt) == 1;
  OPENSSL_cleanse(&*key, sizeof *key);
  if (!ok) return -1;
  return encrypt || newest ? 1 : 2;  // 2: accepted, and a fresh ticket follows
}

}  // namespace brindlow::net
