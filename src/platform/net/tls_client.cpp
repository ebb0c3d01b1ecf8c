#include "platform/net/tls_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <vector>

#include "platform/net/client_certificate_ssl.h"
#include "platform/net/dial.h"
#include "platform/net/root_certificates.h"
#include "platform/net/socket_bio.h"
#include "platform/net/waker.h"

namespace brindlow::net {

namespace {

// What the layer under an SSL object waits for before it can go on.
enum class Want { Read, Write };

// ---- contexts ----

// A context holds only what every connection with the same trusted roots
// shares: versions, options, read-ahead and the trust store. Everything else
// that shapes a connection (verification on or off, the name to verify, SNI,
// ALPN and the client-certificate callback) is set on each SSL object, never
// on the context, so the roots are the whole key. A handful of root sets
// exist per process, so a short list is enough.
class ContextCache {
 public:
  Result<SSL_CTX*> get(const std::string& caPem) {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == caPem) {
        entries_.splice(entries_.begin(), entries_, it);
        return it->second;
      }
    }
    auto ctx = make(caPem);
    if (!ctx) return ctx.error();
    entries_.emplace_front(caPem, *ctx);
    if (entries_.size() > kMaxEntries) {
      // Connections made from it hold their own reference.
      SSL_CTX_free(entries_.back().second);
      entries_.pop_back();
    }
    return *ctx;
  }

 private:
  static constexpr size_t kMaxEntries = 8;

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

// ---- error texts ----

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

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
      if (len == 4) inet_ntop(AF_INET, p, buf, sizeof buf);
      if (len == 16) inet_ntop(AF_INET6, p, buf, sizeof buf);
      if (buf[0]) out.emplace_back(buf);
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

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

// The text of the first error on OpenSSL's queue, in the form peers know.
std::string sslQueueText(const char* fallback) {
  unsigned long e = ERR_peek_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  const char* r = ERR_reason_error_string(e);
  std::string reason = r ? r : "error";
  for (const char* p : {"sslv3 alert ", "tlsv1 alert ", "tlsv13 alert "}) {
    if (reason.rfind(p, 0) == 0) return "remote error: tls: " + reason.substr(std::strlen(p));
  }
  int code = ERR_GET_REASON(e);
  if (code == SSL_R_WRONG_VERSION_NUMBER || code == SSL_R_PACKET_LENGTH_TOO_LONG ||
      code == SSL_R_HTTP_REQUEST || code == SSL_R_HTTPS_PROXY_REQUEST)
    return "tls: first record does not look like a TLS handshake";
  return "tls: " + reason;
}

// ---- the stream ----

class TlsClientStream;

// BIO over an outer TLS stream: TLS inside TLS, toward an HTTPS proxy.
BIO* newNestedBio(TlsClientStream* outer, TlsClientStream* inner);

class TlsClientStream : public ByteStream {
 public:
  TlsClientStream(std::unique_ptr<ByteStream> lower, SSL* ssl, bool nested)
      : lower_(std::move(lower)), ssl_(ssl), nested_(nested), fd_(lower_->fd()), remote_(lower_->remoteAddress()) {}

  ~TlsClientStream() override {
    close();
    if (ssl_) SSL_free(ssl_);
    if (leaf_) X509_free(leaf_);
  }

  // Keeps the server's certificate for the text of a failed name check:
  // a handshake that failed leaves no peer certificate behind.
  static int verifyCallback(int ok, X509_STORE_CTX* store) {
    if (X509_STORE_CTX_get_error_depth(store) != 0) return ok;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl ? static_cast<TlsClientStream*>(SSL_get_app_data(ssl)) : nullptr;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    if (self && cert && !self->leaf_ && X509_up_ref(cert) == 1) self->leaf_ = cert;
    return ok;
  }

  // Asks the client-certificate source; OpenSSL calls this only when the
  // server requests a certificate. A failure of the source fails the
  // handshake with its text.
  void setClientCertSource(SSL* ssl, ClientCertSource source) {
    certSource_ = std::move(source);
    if (certSource_) SSL_set_cert_cb(ssl, &TlsClientStream::certCallback, this);
  }

  static int certCallback(SSL* ssl, void* arg) {
    auto* self = static_cast<TlsClientStream*>(arg);
    if (!self->certSource_) return 1;
    // Whatever the source leaves on this task's OpenSSL error queue (a key
    // parse tries several decoders) must not reach the handshake: OpenSSL
    // reads any queued error as the handshake's failure.
    ERR_set_mark();
    auto got = self->certSource_();
    ERR_pop_to_mark();
    if (!got) {
      self->certError_ = got.error().message();
      return 0;
    }
    if (!*got) return 1;  // none: an empty certificate message
    if (!presentClientCertificate(ssl, **got)) {
      self->certError_ = "tls: the client certificate cannot be used";
      return 0;
    }
    return 1;
  }

  // Runs the handshake; the error's text when it fails.
  Result<void> handshake(int64_t deadlineMs, Cancellation* cancel, const std::string& serverName) {
    Waker waker;
    CancelHook hook(cancel, [&waker] { waker.wake(); });
    for (;;) {
      std::unique_lock lock(mu_);
      ERR_clear_error();
      lowerError_.reset();
      errno = 0;
      int r = SSL_do_handshake(ssl_);
      if (r == 1) {
        handshakeDone_ = true;
        certSource_ = nullptr;  // asked during the handshake only
        return {};
      }
      int e = SSL_get_error(ssl_, r);
      int sysErr = errno;
      Want want;
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        want = lowerWant(e);
      } else {
        if (!certError_.empty()) {
          ERR_clear_error();
          return Error(certError_);
        }
        long verify = SSL_get_verify_result(ssl_);
        if (verify != X509_V_OK && e == SSL_ERROR_SSL) {
          ERR_clear_error();
          return Error(verifyFailureText(leaf_, verify, serverName));
        }
        if (e == SSL_ERROR_SSL) return Error(sslQueueText("tls: handshake failure"));
        ERR_clear_error();
        if (lowerError_) return Error(lowerError_->code(), std::string("tls: handshake failed: ") + lowerError_->message());
        if (sysErr != 0) return Error("tls: handshake failed: read tcp " + remote_ + ": " + errnoText(sysErr), sysErr);
        return Error("tls: handshake failed: EOF");
      }
      lock.unlock();
      switch (waitLower(want, deadlineMs, &waker)) {
        case WaitResult::Ready:
          break;
        case WaitResult::TimedOut:
          return Error(ErrorCode::Timeout, "net/http: TLS handshake timeout", ETIMEDOUT);
        case WaitResult::Woken:
          return Error(ErrorCode::Canceled, "tls: handshake failed: operation was canceled", ECANCELED);
        case WaitResult::Failed:
          return Error("tls: handshake failed: poll: " + errnoText(errno), errno);
      }
    }
  }

  std::string selectedAlpn() {
    const unsigned char* p = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
  }

  Result<size_t> read(void* buf, size_t len) override {
    if (len == 0) return size_t{0};
    for (;;) {
      Want want;
      {
        std::lock_guard lock(mu_);
        if (closed_ || closing_ || interrupted_) return closedError("read");
        size_t n = 0;
        int r = step([&] { return SSL_read_ex(ssl_, buf, len, &n); });
        if (r == 1) return n;
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_ZERO_RETURN) {
          if (interrupted_ || closedUnder()) return closedError("read");
          return size_t{0};
        }
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return failStep("read", e);
        want = lowerWant(e);
      }
      if (waitLower(want, 0, nullptr) == WaitResult::Failed) return fail("read", errno);
    }
  }

  Result<void> writeAll(const void* buf, size_t len) override {
    const char* p = static_cast<const char*>(buf);
    WriterInFlight inFlight(writers_);
    while (len > 0) {
      Want want;
      {
        std::lock_guard lock(mu_);
        if (closed_ || closing_ || interrupted_) return closedError("write");
        size_t n = 0;
        int r = step([&] { return SSL_write_ex(ssl_, p, len, &n); });
        if (r == 1) {
          p += n;
          len -= n;
          continue;
        }
        int e = SSL_get_error(ssl_, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return failStep("write", e);
        want = lowerWant(e);
      }
      if (waitLower(want, 0, nullptr) == WaitResult::Failed) return fail("write", errno);
    }
    return {};
  }

  void closeWrite() override {
    std::unique_lock lock(mu_);
    if (closed_ || !handshakeDone_) return;
    sendCloseNotify(lock, steadyNowMs() + 5000);
  }

  void interrupt() override {
    interrupted_ = true;
    lower_->interrupt();
  }

  // Safe from any task while others read or write: a write in flight means
  // the close is meant to break it, so no close alert is queued behind it;
  // otherwise the alert goes first, at most 5 s.
  // Then the socket is shut down, which wakes every waiting task; they fail
  // with "use of closed network connection". The descriptor itself stays
  // open until the stream is destroyed, so no task can ever wait on a
  // descriptor number the system has handed out again.
  void close() override {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closing_ = true;  // from here on other calls fail as after the close
    if (handshakeDone_ && !interrupted_ && writers_.load() == 0) sendCloseNotify(lock, steadyNowMs() + 5000);
    if (closed_.exchange(true)) return;
    lock.unlock();
    lower_->close();
  }

  int fd() const override { return closed_ ? -1 : fd_; }
  std::string remoteAddress() const override { return remote_; }

  // Non-blocking steps for a TLS stream nested inside this one, called from
  // its BIO, which can pass on only a count: bytes moved (> 0), 0 at the end
  // of the stream, -1 when the step must wait for *want, -2 on failure with
  // the failure in *error.
  int tryRead(char* buf, int len, Want* want, std::optional<Error>* error) {
    std::lock_guard lock(mu_);
    if (closed_ || closing_ || interrupted_) return tryFail(error, Error(ErrorCode::Closed, kClosedText));
    size_t n = 0;
    int r = step([&] { return SSL_read_ex(ssl_, buf, static_cast<size_t>(len), &n); });
    if (r == 1) return static_cast<int>(n);
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      *want = lowerWant(e);
      return -1;
    }
    return tryFail(error, failStep("read", e));
  }

  int tryWrite(const char* buf, int len, Want* want, std::optional<Error>* error) {
    std::lock_guard lock(mu_);
    if (closed_ || closing_ || interrupted_) return tryFail(error, Error(ErrorCode::Closed, kClosedText));
    size_t n = 0;
    int r = step([&] { return SSL_write_ex(ssl_, buf, static_cast<size_t>(len), &n); });
    if (r == 1) return static_cast<int>(n);
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      *want = lowerWant(e);
      return -1;
    }
    return tryFail(error, failStep("write", e));
  }

  // Set by the nested BIO of a stream inside this one.
  Want nestedWant_ = Want::Read;
  std::optional<Error> lowerError_;

 private:
  template <typename Fn>
  int step(Fn fn) {
    ERR_clear_error();
    lowerError_.reset();
    errno = 0;
    int r = fn();
    lastErrno_ = errno;
    return r;
  }

  // True once this stream, or the connection under it, was closed (a
  // connection tracker closes the TCP connection under a TLS stream).
  bool closedUnder() const { return closed_ || lower_->fd() < 0; }

  struct WriterInFlight {
    explicit WriterInFlight(std::atomic<int>& n) : n_(n) { ++n_; }
    ~WriterInFlight() { --n_; }
    std::atomic<int>& n_;
  };

  // What the layer below waits for when the SSL object reports e.
  Want lowerWant(int e) const {
    if (nested_) return nestedWant_;
    return e == SSL_ERROR_WANT_WRITE ? Want::Write : Want::Read;
  }

  WaitResult waitLower(Want want, int64_t deadlineMs, const Waker* waker) {
    return waitFd(fd_, want == Want::Read ? POLLIN : POLLOUT, deadlineMs, waker);
  }

  Error fail(const char* op, int err) const {
    return Error(std::string(op) + " tcp " + remote_ + ": " + errnoText(err), err);
  }

  Error closedError(const char* op) const {
    return Error(ErrorCode::Closed, std::string(op) + " tcp " + remote_ + ": " + kClosedText);
  }

  static int tryFail(std::optional<Error>* error, Error failure) {
    if (error) *error = std::move(failure);
    return -2;
  }

  Error failStep(const char* op, int e) {
    if (closedUnder()) {
      ERR_clear_error();
      return closedError(op);
    }
    if (e == SSL_ERROR_SSL) {
      std::string text = sslQueueText("tls: protocol error");
      if (text.rfind("remote error: ", 0) != 0) text = "local error: " + text;
      return Error(std::move(text));
    }
    ERR_clear_error();
    if (lowerError_) return *lowerError_;
    int err = lastErrno_ != 0 ? lastErrno_ : EPIPE;
    if (e == SSL_ERROR_SYSCALL && lastErrno_ == 0 && std::strcmp(op, "read") == 0) {
      return Error("unexpected EOF");  // a stream failure, not a framing one: code Failed
    }
    return fail(op, err);
  }

  // Sends the close alert once. The wait for the socket happens without
  // the lock, so that other tasks' calls (which then fail or end at once)
  // never wait behind a stalled peer for the whole bound.
  void sendCloseNotify(std::unique_lock<std::mutex>& lock, int64_t deadlineMs) {
    if (sentClose_) return;
    sentClose_ = true;
    for (;;) {
      int r = step([&] { return SSL_shutdown(ssl_); });
      if (r >= 0) return;
      int e = SSL_get_error(ssl_, r);
      if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) {
        ERR_clear_error();
        return;
      }
      Want want = lowerWant(e);
      lock.unlock();
      WaitResult waited = waitLower(want, deadlineMs, nullptr);
      lock.lock();
      if (waited != WaitResult::Ready || closed_ || interrupted_) return;
    }
  }

  std::mutex mu_;
  std::unique_ptr<ByteStream> lower_;
  SSL* ssl_;
  bool nested_;
  int fd_;
  std::string remote_;
  bool handshakeDone_ = false;
  bool sentClose_ = false;  // the close alert was started
  std::atomic<bool> closing_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> interrupted_{false};
  int lastErrno_ = 0;
  X509* leaf_ = nullptr;
  std::atomic<int> writers_{0};
  ClientCertSource certSource_;
  std::string certError_;
};

// ---- the nested BIO ----

struct NestedLink {
  TlsClientStream* outer;
  TlsClientStream* inner;
};

int nestedRead(BIO* bio, char* data, int len) {
  auto* link = static_cast<NestedLink*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  Want want = Want::Read;
  int n = link->outer->tryRead(data, len, &want, &link->inner->lowerError_);
  if (n == -1) {
    link->inner->nestedWant_ = want;
    BIO_set_retry_read(bio);
    return -1;
  }
  if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  return n < 0 ? -1 : n;
}

int nestedWrite(BIO* bio, const char* data, int len) {
  auto* link = static_cast<NestedLink*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  Want want = Want::Write;
  int n = link->outer->tryWrite(data, len, &want, &link->inner->lowerError_);
  if (n == -1) {
    link->inner->nestedWant_ = want;
    BIO_set_retry_write(bio);
    return -1;
  }
  return n <= 0 ? -1 : n;
}

long nestedCtrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    default:
      return 0;
  }
}

int nestedCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int nestedDestroy(BIO* bio) {
  delete static_cast<NestedLink*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO* newNestedBio(TlsClientStream* outer, TlsClientStream* inner) {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brindlow tls in tls");
    BIO_meth_set_write(m, nestedWrite);
    BIO_meth_set_read(m, nestedRead);
    BIO_meth_set_ctrl(m, nestedCtrl);
    BIO_meth_set_create(m, nestedCreate);
    BIO_meth_set_destroy(m, nestedDestroy);
    return m;
  }();
  BIO* bio = BIO_new(method);
  if (bio) BIO_set_data(bio, new NestedLink{outer, inner});
  return bio;
}

std::string alpnWire(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const auto& p : protocols) {
    if (p.empty() || p.size() > 255) continue;
    wire += static_cast<char>(p.size());
    wire += p;
  }
  return wire;
}

}  // namespace

Result<TlsClientResult> tlsClientHandshake(std::unique_ptr<ByteStream> raw, const TlsClientConfig& config,
                                           int timeoutMs, Cancellation* cancel) {
  if (!raw) return Error("tls: no connection");
  if (config.serverName.empty() && !config.insecureSkipVerify) {
    raw->close();
    return Error("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  }
  auto ctx = contexts().get(config.caPem);
  if (!ctx) {
    raw->close();
    return ctx.error();
  }
  SSL* ssl = SSL_new(*ctx);
  if (!ssl) {
    raw->close();
    return Error("tls: cannot create a TLS session");
  }

  auto* outer = dynamic_cast<TlsClientStream*>(raw.get());
  bool nested = outer != nullptr;
  if (!nested) {
    int fd = raw->fd();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  auto stream = std::make_unique<TlsClientStream>(std::move(raw), ssl, nested);
  BIO* bio = nested ? newNestedBio(outer, stream.get()) : newSocketBio(stream->fd());
  if (!bio) return Error("tls: cannot create a TLS session");
  SSL_set_bio(ssl, bio, bio);
  SSL_set_connect_state(ssl);

  if (config.insecureSkipVerify) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_set_app_data(ssl, stream.get());
    SSL_set_verify(ssl, SSL_VERIFY_PEER, TlsClientStream::verifyCallback);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // Names come from the subject alternative names only, as browsers do.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (isIpLiteral(config.serverName)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, config.serverName.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, config.serverName.c_str(), config.serverName.size());
    }
  }
  // RFC 6066 3: no IP literals as SNI.
  if (!config.serverName.empty() && !isIpLiteral(config.serverName))
    SSL_set_tlsext_host_name(ssl, config.serverName.c_str());
  stream->setClientCertSource(ssl, config.clientCert);
  std::string wire = alpnWire(config.alpn);
  if (!wire.empty())
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));

  int64_t deadline = timeoutMs > 0 ? steadyNowMs() + timeoutMs : 0;
  auto done = stream->handshake(deadline, cancel, config.serverName);
  if (!done) {
    stream->interrupt();  // no close alert after a failed handshake
    stream->close();
    return done.error();
  }
  TlsClientResult result;
  result.alpn = stream->selectedAlpn();
  result.stream = std::move(stream);
  return result;
}

}  // namespace brindlow::net
