/*
 * Implements the TLS client stream over a lower ByteStream. Every SSL call runs under mu_, and
 * waiting on the lower layer happens with the lock released, so one task can read while another
 * writes or closes. After an SSL call asks for more I/O, lowerWant picks what to wait for and
 * waitLower polls the descriptor; a nested stream uses the want its BIO recorded. The handshake
 * keeps the leaf certificate and any client-certificate error for its texts, and the close alert
 * is sent only once the handshake has completed. tryRead and tryWrite are single non-blocking
 * steps.
 */
#include "platform/net/tls_client_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "platform/net/client_certificate_ssl.h"
#include "platform/net/tls_close_alert.h"
#include "platform/net/tls_client_errors.h"

namespace brindlow::net {

// Clears the OpenSSL queue, the lower error and errno before one SSL call and saves errno after
// it, so failStep sees only what that call left.
template <typename Fn>
int TlsClientStream::step(Fn fn) {
  ERR_clear_error();
  lowerError_.reset();
  errno = 0;
  int r = fn();
  lastErrno_ = errno;
  return r;
}

// close() runs first, while ssl_ still exists, so it can send the alert and close the lower
// stream; leaf_ holds its own reference taken in verifyCallback.
TlsClientStream::~TlsClientStream() {
  close();
  if (ssl_) SSL_free(ssl_);
  if (leaf_) X509_free(leaf_);
}

int TlsClientStream::verifyCallback(int ok, X509_STORE_CTX* store) {
  // Only depth 0, the server's own certificate, is of interest; the verdict ok is passed on
  // unchanged at every depth.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return ok;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = ssl ? static_cast<TlsClientStream*>(SSL_get_app_data(ssl)) : nullptr;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  // The first leaf seen is kept with its own reference, so verifyFailureText can list its names
  // after the handshake.
  if (self && cert && !self->leaf_ && X509_up_ref(cert) == 1) self->leaf_ = cert;
  return ok;
}

void TlsClientStream::setClientCertSource(SSL* ssl, ClientCertSource source) {
  certSource_ = std::move(source);
  // this is passed as the callback argument, so the stream must outlive the handshake.
  if (certSource_) SSL_set_cert_cb(ssl, &TlsClientStream::certCallback, this);
}

int TlsClientStream::certCallback(SSL* ssl, void* arg) {
  auto* self = static_cast<TlsClientStream*>(arg);
  if (!self->certSource_) return 1;
  // Whatever the source leaves on this task's OpenSSL error queue (a key
  // parse tries several decoders) must not reach the handshake: OpenSSL
  // reads any queued error as the handshake's failure.
  ERR_set_mark();
  auto got = self->certSource_();
  ERR_pop_to_mark();
  // Returning 0 fails the handshake; handshake() then reports certError_ ahead of OpenSSL's queue.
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

Result<void> TlsClientStream::handshake(int64_t deadlineMs, Cancellation* cancel, const std::string& serverName) {
  Waker waker;
  CancelHook hook(cancel, [&waker] { waker.wake(); });
  for (;;) {
    // The lock is held only around the SSL call and released before waiting, so a close from
    // another task can get in.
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
      // Error texts are tried in order: the client-certificate failure, a verification failure,
      // the OpenSSL queue, the lower stream's error, errno, and last a plain EOF.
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
    // The waker lets a cancellation end the wait early; a deadline of 0 waits without limit.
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

std::string TlsClientStream::selectedAlpn() {
  const unsigned char* p = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl_, &p, &len);
  return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
}

Result<size_t> TlsClientStream::read(void* buf, size_t len) {
  // A zero-length request returns 0 at once without touching SSL, even though 0 otherwise means
  // end of stream.
  if (len == 0) return size_t{0};
  for (;;) {
    Want want;
    {
      std::lock_guard lock(mu_);
      // closing_ is checked as well, so calls made while close() waits on the alert fail as
      // closed.
      if (closed_ || closing_ || interrupted_) return closedError("read");
      size_t n = 0;
      int r = step([&] { return SSL_read_ex(ssl_, buf, len, &n); });
      if (r == 1) return n;
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_ZERO_RETURN) {
        // After an interrupt, or when closedUnder() holds, the end of the stream is reported as
        // closed rather than as 0.
        if (interrupted_ || closedUnder()) return closedError("read");
        return size_t{0};
      }
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return failStep("read", e);
      want = lowerWant(e);
    }
    // Waits with the lock released and no deadline; once ready, the loop goes back to SSL.
    if (waitLower(want, 0, nullptr) == WaitResult::Failed) return fail("read", errno);
  }
}

Result<void> TlsClientStream::writeAll(const void* buf, size_t len) {
  const char* p = static_cast<const char*>(buf);
  // Counting this writer keeps close() from sending the alert while a write is in flight.
  WriterInFlight inFlight(writers_);
  while (len > 0) {
    Want want;
    {
      std::lock_guard lock(mu_);
      if (closed_ || closing_ || interrupted_) return closedError("write");
      size_t n = 0;
      // With partial writes enabled on the context, n may fall short of len. For example, len
      // 100000 and n 16384 leave 83616 bytes for the next pass.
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

void TlsClientStream::closeWrite() {
  std::unique_lock lock(mu_);
  // Before the handshake completes there is no session to end, so nothing is sent.
  if (closed_ || !handshakeDone_) return;
  sendCloseNotify(lock, steadyNowMs() + kCloseAlertTimeoutMs);
}

void TlsClientStream::interrupt() {
  // Runs without mu_, which another task may be holding; the lower interrupt makes blocked waits
  // return, and later calls see the flag.
  interrupted_ = true;
  lower_->interrupt();
}

void TlsClientStream::close() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  closing_ = true;  // from here on other calls fail as after the close
  if (handshakeDone_ && !interrupted_ && writers_.load() == 0) {
    sendCloseNotify(lock, steadyNowMs() + kCloseAlertTimeoutMs);
  }
  // sendCloseNotify drops the lock while it waits, so another close may have finished meanwhile;
  // the exchange lets only one caller close the lower stream.
  if (closed_.exchange(true)) return;
  lock.unlock();
  lower_->close();
}

// One non-blocking step: it returns the bytes read, 0 at close_notify, -1 with *want set when the
// lower layer must be waited for, or -2 with *error set on failure.
int TlsClientStream::tryRead(char* buf, int len, Want* want, std::optional<Error>* error) {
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

int TlsClientStream::tryWrite(const char* buf, int len, Want* want, std::optional<Error>* error) {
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

Want TlsClientStream::lowerWant(int e) const {
  // A nested stream's BIO records what the stream below waits for, which can differ from SSL's own
  // want.
  if (nested_) return nestedWant_;
  return e == SSL_ERROR_WANT_WRITE ? Want::Write : Want::Read;
}

WaitResult TlsClientStream::waitLower(Want want, int64_t deadlineMs, const Waker* waker) {
  return waitFd(fd_, want == Want::Read ? POLLIN : POLLOUT, deadlineMs, waker);
}

Error TlsClientStream::fail(const char* op, int err) const {
  return Error(std::string(op) + " tcp " + remote_ + ": " + errnoText(err), err);
}

Error TlsClientStream::closedError(const char* op) const {
  return Error(ErrorCode::Closed, std::string(op) + " tcp " + remote_ + ": " + kClosedText);
}

// -2 marks a failure for tryRead and tryWrite, apart from -1 for a wait; error may be null.
int TlsClientStream::tryFail(std::optional<Error>* error, Error failure) {
  if (error) *error = std::move(failure);
  return -2;
}

Error TlsClientStream::failStep(const char* op, int e) {
  // A failure caused by a close from another task reads as that close, not as the SSL error.
  if (closedUnder()) {
    ERR_clear_error();
    return closedError(op);
  }
  if (e == SSL_ERROR_SSL) {
    std::string text = sslQueueText("tls: protocol error");
    // A protocol error raised locally gets the prefix "local error: ", while a peer alert keeps
    // "remote error: ".
    if (text.rfind("remote error: ", 0) != 0) text = "local error: " + text;
    return Error(std::move(text));
  }
  ERR_clear_error();
  if (lowerError_) return *lowerError_;
  // A failure that left no errno is reported with EPIPE.
  int err = lastErrno_ != 0 ? lastErrno_ : EPIPE;
  if (e == SSL_ERROR_SYSCALL && lastErrno_ == 0 && std::strcmp(op, "read") == 0) {
    return Error("unexpected EOF");  // a stream failure, not a framing one: code Failed
  }
  return fail(op, err);
}

void TlsClientStream::sendCloseNotify(std::unique_lock<std::mutex>& lock, int64_t deadlineMs) {
  // sentClose_ lets the alert go out at most once, even when both closeWrite and close run.
  if (sentClose_) return;
  sentClose_ = true;
  // The callback waits on the layer below with the lock released, until deadlineMs at the latest.
  // It answers true only when the wait ended ready and the stream is neither closed nor
  // interrupted.
  writeCloseAlert(ssl_, [&](int e) {
    // What the layer below waits for is read under the lock: a nested
    // stream's BIO notes it during the SSL call.
    Want want = lowerWant(e);
    lock.unlock();
    WaitResult waited = waitLower(want, deadlineMs, nullptr);
    lock.lock();
    return waited == WaitResult::Ready && !closed_ && !interrupted_;
  });
}

}  // namespace brindlow::net
