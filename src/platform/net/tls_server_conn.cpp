// One TLS connection of the TLS listener.
//
// OpenSSL's SSL object is not safe for a concurrent SSL_read and SSL_write,
// yet one task may read while another writes. So the socket is non-blocking,
// every SSL call runs under mu_, and a call that must wait for the socket
// releases the lock and waits in poll() before it tries again.

#include "platform/net/tls_server_conn.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/net/socket.h"
#include "platform/net/socket_bio.h"
#include "platform/net/tls_close_alert.h"
#include "platform/net/tls_server_context.h"
#include "platform/net/waker.h"

namespace brindlow::net {

namespace {

constexpr size_t kRecordHeader = 5;
constexpr size_t kAlertBody = 2;  // level, description
constexpr unsigned char kFatalAlert = 2;

// The answer to a plain HTTP request on the TLS listener.
constexpr char kHttpAnswer[] = "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
constexpr const char* kHttpMethods[] = {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"};

// A fatal protocol_version alert in a TLS 1.0 record, for SSL 2.0 hellos.
constexpr unsigned char kProtocolVersionAlert[] = {0x15, 0x03, 0x01, 0x00, 0x02, 0x02, 0x46};

// ---- Error texts.

const char* alertText(int alert) {
  switch (alert) {
    case 0: return "close notify";
    case 10: return "unexpected message";
    case 20: return "bad record MAC";
    case 21: return "decryption failed";
    case 22: return "record overflow";
    case 30: return "decompression failure";
    case 40: return "handshake failure";
    case 42: return "bad certificate";
    case 43: return "unsupported certificate";
    case 44: return "revoked certificate";
    case 45: return "expired certificate";
    case 46: return "unknown certificate";
    case 47: return "illegal parameter";
    case 48: return "unknown certificate authority";
    case 49: return "access denied";
    case 50: return "error decoding message";
    case 51: return "error decrypting message";
    case 60: return "export restriction";
    case 70: return "protocol version not supported";
    case 71: return "insufficient security level";
    case 80: return "internal error";
    case 86: return "inappropriate fallback";
    case 90: return "user canceled";
    case 100: return "no renegotiation";
    case 109: return "missing extension";
    case 110: return "unsupported extension";
    case 111: return "certificate unobtainable";
    case 112: return "unrecognized name";
    case 113: return "bad certificate status response";
    case 114: return "bad certificate hash value";
    case 115: return "unknown PSK identity";
    case 116: return "certificate required";
    case 120: return "no application protocol";
    default: return nullptr;
  }
}

// The text of a failure caused by the client's alert.
std::string remoteAlertText(int alert) {
  const char* name = alertText(alert);
  return std::string("remote error: tls: ") + (name ? name : "alert(" + std::to_string(alert) + ")");
}

// The text of the failure OpenSSL reported for the last call in this thread.
std::string tlsErrorText() {
  std::string text;
  int reason = 0;
  // Scan the whole queue: the reason that names the cause is not always last.
  while (unsigned long e = ERR_get_error()) {
    if (ERR_GET_LIB(e) != ERR_LIB_SSL) {
      if (text.empty() && ERR_reason_error_string(e)) text = std::string("tls: ") + ERR_reason_error_string(e);
      continue;
    }
    reason = ERR_GET_REASON(e);
    switch (reason) {
      case SSL_R_NO_SHARED_CIPHER:
        text = "tls: no cipher suite supported by both client and server";
        break;
      case SSL_R_NO_SUITABLE_KEY_SHARE:
      case SSL_R_NO_SHARED_GROUPS:
        text = "tls: no key exchanges supported by both client and server";
        break;
      case SSL_R_NO_SHARED_SIGNATURE_ALGORITHMS:
      case SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM:
        text = "tls: peer doesn't support any of the certificate's signature algorithms";
        break;
      case SSL_R_INAPPROPRIATE_FALLBACK:
        text = "tls: client using inappropriate protocol fallback";
        break;
      case SSL_R_UNEXPECTED_EOF_WHILE_READING:
        text = "EOF";
        break;
      default:
        if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
          text = remoteAlertText(reason - SSL_AD_REASON_OFFSET);
        } else {
          const char* s = ERR_reason_error_string(e);
          text = std::string("tls: ") + (s ? s : "handshake failure");
        }
    }
  }
  return text.empty() ? "tls: internal error" : text;
}

class TlsServerConn : public ServerConn {
 public:
  TlsServerConn(int fd, std::shared_ptr<const TlsServerContext> context)
      : fd_(fd), sock_(fd), remote_(peerAddress(fd)), context_(std::move(context)) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }

  ~TlsServerConn() override {
    close();
    SSL_free(ssl_);
    ::close(sock_);
  }

  Result<void> handshake() override {
    std::unique_lock lock(mu_);
    if (handshakeDone_) return {};
    if (started_ || fd_ < 0) return failure_ ? *failure_ : Error("tls: handshake already failed");
    started_ = true;
    // Nothing else uses the connection before the handshake is done; the
    // lock is only held around SSL calls, so that close() from another task
    // never waits for a stalled client. Reading sock_ without the lock is
    // safe: close() only shuts the socket down (the read then ends), and the
    // descriptor is released by the destructor alone.
    lock.unlock();

    unsigned char head[kRecordHeader + kAlertBody];
    int readErr = 0;
    size_t got = readFirstBytes(head, 0, kRecordHeader, &readErr);
    if (readErr != 0) return fail(socketErrorText(readErr));
    if (got < kRecordHeader) return fail(got == 0 ? "EOF" : "unexpected EOF");
    if (auto refused = checkFirstRecord(head); !refused.ok()) return refused;
    // OpenSSL refuses any first record but a handshake without looking into
    // it; a client that opens with a fatal alert has its alert named here.
    std::optional<int> clientAlert;
    if (head[0] == 0x15 && head[3] == 0 && head[4] == kAlertBody) {
      got = readFirstBytes(head, got, sizeof head, &readErr);
      if (readErr != 0) return fail(socketErrorText(readErr));
      if (got == sizeof head && head[kRecordHeader] == kFatalAlert) clientAlert = head[kRecordHeader + 1];
    }

    lock.lock();
    if (fd_ < 0) return fail("tls: use of closed connection");
    ssl_ = context_->newSsl(&notes_);
    // Reads start with the bytes already taken from the socket.
    std::string_view taken(reinterpret_cast<const char*>(head), got);
    BIO* rbio = ssl_ ? newSocketBio(sock_, taken) : nullptr;
    BIO* wbio = rbio ? newSocketBio(sock_) : nullptr;
    if (wbio == nullptr) {
      BIO_free(rbio);
      ERR_clear_error();
      return fail("tls: cannot start the handshake");
    }
    SSL_set_bio(ssl_, rbio, wbio);
    SSL_set_accept_state(ssl_);

    for (;;) {
      ERR_clear_error();
      errno = 0;
      int r = SSL_do_handshake(ssl_);
      int sysErr = errno;
      if (r == 1) break;
      int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        lock.unlock();
        waitSocket(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
        lock.lock();
        if (fd_ < 0) return fail("tls: use of closed connection");
        continue;
      }
      fatal_ = true;
      if (!notes_.error.empty()) {
        ERR_clear_error();
        return fail(notes_.error);
      }
      if (clientAlert) {
        ERR_clear_error();
        return fail(remoteAlertText(*clientAlert));
      }
      if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && sysErr == 0 && ERR_peek_error() == 0)) {
        return fail("EOF");
      }
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return fail(socketErrorText(sysErr));
      return fail(tlsErrorText());
    }
    state_.version = static_cast<uint16_t>(SSL_version(ssl_));
    state_.cipherSuite = SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(ssl_));
    state_.serverName = notes_.serverName;
    handshakeDone_ = true;
    return {};
  }

  const TlsState* tlsState() const override {
    std::lock_guard lock(mu_);
    return handshakeDone_ ? &state_ : nullptr;
  }

  Result<size_t> read(void* buf, size_t len) override {
    if (len == 0) return size_t{0};
    int want = static_cast<int>(std::min<size_t>(len, INT_MAX));
    std::unique_lock lock(mu_);
    for (;;) {
      if (auto u = usable(); !u) return u.error();
      ERR_clear_error();
      errno = 0;
      int n = SSL_read(ssl_, buf, want);
      int sysErr = errno;
      int err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
      if (notes_.renegotiationRefused) {
        ERR_clear_error();
        return failIo(Error("tls: no renegotiation"));
      }
      switch (err) {
        case SSL_ERROR_NONE:
          return static_cast<size_t>(n);
        case SSL_ERROR_ZERO_RETURN:
          return size_t{0};
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
          lock.unlock();
          waitSocket(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
          lock.lock();
          continue;
        case SSL_ERROR_SYSCALL:
          if (ERR_peek_error() == 0) {
            if (sysErr == 0) return size_t{0};  // the peer closed the socket
            return failIo(Error("read tcp " + remote_ + ": " + errnoText(sysErr), sysErr));
          }
          [[fallthrough]];
        default:
          return failIo(Error(tlsErrorText()));
      }
    }
  }

  Result<void> writeAll(const void* buf, size_t len) override {
    const char* p = static_cast<const char*>(buf);
    std::unique_lock lock(mu_);
    while (len > 0) {
      if (auto u = usable(); !u) return u;
      if (sentClose_) return Error("tls: protocol is shutdown");
      ERR_clear_error();
      errno = 0;
      int n = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(len, INT_MAX)));
      int sysErr = errno;
      if (n > 0) {
        p += n;
        len -= static_cast<size_t>(n);
        continue;
      }
      int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        lock.unlock();
        waitSocket(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
        lock.lock();
        continue;
      }
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        int e = sysErr ? sysErr : EPIPE;
        return failIo(Error("write tcp " + remote_ + ": " + errnoText(e), e));
      }
      return failIo(Error(tlsErrorText()));
    }
    return {};
  }

  void closeWrite() override {
    std::unique_lock lock(mu_);
    sendCloseAlert(lock, 0);
  }

  void interrupt() override { ::shutdown(sock_, SHUT_RDWR); }

  void close() override {
    if (closed_.exchange(true)) return;
    std::unique_lock lock(mu_);
    sendCloseAlert(lock, steadyNowMs() + kCloseAlertTimeoutMs);
    // The shutdown wakes every task waiting in poll() on this socket; the
    // descriptor is released by the destructor only, so that no task can
    // wait on a number the system has handed out again meanwhile.
    if (fd_.exchange(-1) >= 0) ::shutdown(sock_, SHUT_RDWR);
  }

  int fd() const override { return fd_.load(); }
  std::string remoteAddress() const override { return remote_; }

 private:
  // Reads the socket into buf from offset got until it holds want bytes;
  // returns the count, short at the end of the stream or when *readErr is
  // set to a failed read's errno.
  size_t readFirstBytes(unsigned char* buf, size_t got, size_t want, int* readErr) const {
    while (got < want) {
      ssize_t n = ::recv(sock_, buf + got, want - got, 0);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (n == 0) {
        break;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitSocket(POLLIN);
      } else if (errno != EINTR) {
        *readErr = errno;
        break;
      }
    }
    return got;
  }

  // Refuses a first record that is not TLS before OpenSSL sees it.
  Result<void> checkFirstRecord(const unsigned char* head) {
    unsigned type = head[0];
    unsigned recordVersion = (static_cast<unsigned>(head[1]) << 8) | head[2];
    if ((type == 0x16 || type == 0x15) && recordVersion < 0x1000) return {};
    if ((type & 0x80) != 0 && head[2] == 0x01) {
      // An SSL 2.0 record header: length with the high bit set, then CLIENT-HELLO.
      sendRaw(kProtocolVersionAlert, sizeof kProtocolVersionAlert);
      return fail("tls: unsupported SSLv2 handshake received");
    }
    std::string_view first(reinterpret_cast<const char*>(head), kRecordHeader);
    for (const char* method : kHttpMethods) {
      if (first == method) {
        sendRaw(kHttpAnswer, sizeof kHttpAnswer - 1);
        finishPlainAnswer();
        return fail("client sent an HTTP request to an HTTPS server");
      }
    }
    return fail("tls: first record does not look like a TLS handshake");
  }

  // Writes bytes in clear, outside TLS; a failure is not reported, the
  // handshake fails anyway.
  void sendRaw(const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
      ssize_t n = ::send(sock_, p, len, MSG_NOSIGNAL);
      if (n > 0) {
        p += n;
        len -= static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitSocket(POLLOUT, steadyNowMs() + kCloseAlertTimeoutMs)) return;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return;
      }
    }
  }

  // After the clear-text answer: end our side, and drop the request bytes
  // already received, so that closing does not reset the connection and
  // destroy the answer before the client has read it.
  void finishPlainAnswer() {
    ::shutdown(sock_, SHUT_WR);
    char sink[4096];
    for (int i = 0; i < 16; ++i) {
      ssize_t n = ::recv(sock_, sink, sizeof sink, MSG_DONTWAIT);
      if (n <= 0) break;
    }
  }

  std::string socketErrorText(int err) const {
    const char* op = err == EPIPE ? "write" : "read";
    return std::string(op) + " tcp " + remote_ + ": " + errnoText(err);
  }

  Error fail(std::string text) { return fail(Error(std::move(text))); }
  Error fail(Error error) {
    failure_ = error;
    return error;
  }

  // Whether reads and writes may go on; else the reason.
  Result<void> usable() const {
    if (!handshakeDone_ || fd_ < 0) {
      if (handshakeDone_) return Error(ErrorCode::Closed, std::string("tls: ") + kClosedText);
      return Error("tls: handshake has not completed");
    }
    if (fatal_) return *failure_;
    return {};
  }

  Error failIo(Error error) {
    fatal_ = true;
    return fail(std::move(error));
  }

  // Waits until the socket is ready for events; false when deadlineMs
  // (steady clock; 0: none) passed. A failed poll counts as ready: the next
  // call on the socket reports the failure.
  bool waitSocket(short events, int64_t deadlineMs = 0) const {
    return waitFd(sock_, events, deadlineMs, nullptr) != WaitResult::TimedOut;
  }

  // Sends the close alert once, after a completed handshake, giving the
  // write until deadlineMs (0: as long as it takes). Unlike the client
  // stream it goes on after a failed poll (the next SSL call reports it)
  // and stops only once the connection is closed.
  void sendCloseAlert(std::unique_lock<std::mutex>& lock, int64_t deadlineMs) {
    if (!handshakeDone_ || sentClose_ || fatal_ || fd_ < 0) return;
    sentClose_ = true;
    writeCloseAlert(ssl_, [&](int) {
      lock.unlock();
      bool ready = waitSocket(POLLOUT, deadlineMs);
      lock.lock();
      return ready && fd_ >= 0;
    });
  }

  std::atomic<int> fd_;  // -1 once closed
  const int sock_;       // the socket itself, open until the destructor
  const std::string remote_;
  const std::shared_ptr<const TlsServerContext> context_;
  mutable std::mutex mu_;
  SSL* ssl_ = nullptr;
  HandshakeNotes notes_;
  TlsState state_;
  std::optional<Error> failure_;  // the failure that ended the stream
  bool started_ = false;
  bool handshakeDone_ = false;
  bool fatal_ = false;
  bool sentClose_ = false;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<ServerConn> makeTlsServerConn(int fd, std::shared_ptr<const TlsServerContext> context) {
  return std::make_unique<TlsServerConn>(fd, std::move(context));
}

}  // namespace brindlow::net
