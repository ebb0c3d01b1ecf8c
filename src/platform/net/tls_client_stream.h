#pragma once
// Private to net/: the client side of one TLS connection, over a TCP stream
// or over another TLS stream (TLS inside TLS, toward an HTTPS proxy).
//
// OpenSSL's SSL object is not safe for a concurrent SSL_read and SSL_write,
// yet one task may read while another writes. So the socket is non-blocking,
// every SSL call runs under mu_, and a call that must wait for the socket
// releases the lock and waits in poll() before it tries again.

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/cancellation.h"
#include "platform/base/error.h"
#include "platform/net/client_certificate.h"
#include "platform/net/stream.h"
#include "platform/net/waker.h"

namespace brindlow::net {

// What the layer under an SSL object waits for before it can go on.
enum class Want { Read, Write };

class TlsClientStream : public ByteStream {
 public:
  // nested: lower is a TlsClientStream and ssl's BIO the nested one.
  TlsClientStream(std::unique_ptr<ByteStream> lower, SSL* ssl, bool nested)
      : lower_(std::move(lower)), ssl_(ssl), nested_(nested), fd_(lower_->fd()), remote_(lower_->remoteAddress()) {}

  ~TlsClientStream() override;

  // Keeps the server's certificate for the text of a failed name check:
  // a handshake that failed leaves no peer certificate behind.
  static int verifyCallback(int ok, X509_STORE_CTX* store);

  // Asks the client-certificate source; OpenSSL calls this only when the
  // server requests a certificate. A failure of the source fails the
  // handshake with its text.
  void setClientCertSource(SSL* ssl, ClientCertSource source);

  // Runs the handshake; the error's text when it fails.
  Result<void> handshake(int64_t deadlineMs, Cancellation* cancel, const std::string& serverName);

  std::string selectedAlpn();

  Result<size_t> read(void* buf, size_t len) override;
  Result<void> writeAll(const void* buf, size_t len) override;
  void closeWrite() override;
  void interrupt() override;

  // Safe from any task while others read or write: a write in flight means
  // the close is meant to break it, so no close alert is queued behind it;
  // otherwise the alert goes first, at most 5 s.
  // Then the socket is shut down, which wakes every waiting task; they fail
  // with "use of closed network connection". The descriptor itself stays
  // open until the stream is destroyed, so no task can ever wait on a
  // descriptor number the system has handed out again.
  void close() override;

  int fd() const override { return closed_ ? -1 : fd_; }
  std::string remoteAddress() const override { return remote_; }

  // Non-blocking steps for a TLS stream nested inside this one, called from
  // its BIO, which can pass on only a count: bytes moved (> 0), 0 at the end
  // of the stream, -1 when the step must wait for *want, -2 on failure with
  // the failure in *error.
  int tryRead(char* buf, int len, Want* want, std::optional<Error>* error);
  int tryWrite(const char* buf, int len, Want* want, std::optional<Error>* error);

  // Set by the nested BIO of a stream inside this one.
  Want nestedWant_ = Want::Read;
  std::optional<Error> lowerError_;

 private:
  static int certCallback(SSL* ssl, void* arg);

  template <typename Fn>
  int step(Fn fn);

  // True once this stream, or the connection under it, was closed (a
  // connection tracker closes the TCP connection under a TLS stream).
  bool closedUnder() const { return closed_ || lower_->fd() < 0; }

  struct WriterInFlight {
    explicit WriterInFlight(std::atomic<int>& n) : n_(n) { ++n_; }
    ~WriterInFlight() { --n_; }
    std::atomic<int>& n_;
  };

  // What the layer below waits for when the SSL object reports e.
  Want lowerWant(int e) const;
  WaitResult waitLower(Want want, int64_t deadlineMs, const Waker* waker);
  Error fail(const char* op, int err) const;
  Error closedError(const char* op) const;
  static int tryFail(std::optional<Error>* error, Error failure);
  Error failStep(const char* op, int e);

  // Sends the close alert once. The wait for the socket happens without
  // the lock, so that other tasks' calls (which then fail or end at once)
  // never wait behind a stalled peer for the whole bound.
  void sendCloseNotify(std::unique_lock<std::mutex>& lock, int64_t deadlineMs);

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

}  // namespace brindlow::net
