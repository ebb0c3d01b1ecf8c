#include "platform/net/tls_client_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <list>
#include <mutex>
#include <utility>

#include "platform/net/root_certificates.h"

namespace brindlow::net {

namespace {

// A context holds only what every connection with the same trusted roots
// shares: versions, options, read-ahead and the trust store. Everything else
// that shapes a connection (verification on or off, the name to verify, SNI,
// ALPN and the client-certificate callback) is set on each SSL object, never
// on the context, so the roots are the whole key. A handful of root sets
// exist per process, so a short list is enough.
class ContextCache {
 public:
  Result<ClientContextRef> get(const std::string& caPem) {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == caPem) {
        entries_.splice(entries_.begin(), entries_, it);
        return share(it->second);
      }
    }
    auto ctx = make(caPem);
    if (!ctx) return ctx.error();
    entries_.emplace_front(caPem, *ctx);
    if (entries_.size() > kMaxEntries) {
      // Holders and connections made from it keep their own references.
      SSL_CTX_free(entries_.back().second);
      entries_.pop_back();
    }
    return share(*ctx);
  }

 private:
  static constexpr size_t kMaxEntries = 8;

  static ClientContextRef share(SSL_CTX* ctx) {
    SSL_CTX_up_ref(ctx);
    return ClientContextRef(ctx);
  }

  static Result<SSL_CTX*> make(const std::string& caPem) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return Error("tls: cannot create a TLS context");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A peer closing without close_notify ends the stream like a clean close;
    // HTTP framing tells a truncated answer apart.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Large answers arrive as many records: read them in big pieces rather
    // than one system call for each record header and one for its body.
    // Safe because reads try OpenSSL first and wait on the socket only when
    // it asks for more bytes.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, 64 * 1024);
    if (caPem.empty()) {
      SSL_CTX_set_default_verify_paths(ctx);
    } else {
      X509_STORE* store = SSL_CTX_get_cert_store(ctx);
      // Every configured certificate is a trust anchor, intermediates too.
      X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
      // The same reader as the start-up check: the roots are exactly the
      // certificates of the data that parse.
      int added = 0;
      for (const std::string& der : rootCertificateDers(caPem)) {
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (cert && X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
      }
      ERR_clear_error();
      if (added == 0) {
        SSL_CTX_free(ctx);
        return Error("tls: no usable certificate in the certificate authority data");
      }
    }
    return ctx;
  }

  std::mutex mu_;
  std::list<std::pair<std::string, SSL_CTX*>> entries_;
};

ContextCache& contexts() {
  static ContextCache* cache = new ContextCache;  // lives until exit
  return *cache;
}

}  // namespace

void ClientContextRelease::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

Result<ClientContextRef> clientContext(const std::string& caPem) { return contexts().get(caPem); }

}  // namespace brindlow::net
