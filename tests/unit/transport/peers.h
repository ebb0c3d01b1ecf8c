/*
 * Test-side peers for client code: certificates made at run time with OpenSSL, a loopback TCP
 * server whose accepted connections each run a script on a worker thread, and HTTP/1.1 helpers
 * those scripts use. makeCert and TestPki produce key pairs that serverContext and
 * requestClientCertificates install into an SSL_CTX. TestServer takes ownership of that context
 * and wraps each accepted socket in a PeerConn, which performs the TLS accept before the script
 * starts. PeerConn keeps one read-ahead buffer shared by readUntil, readExact and readSome, so a
 * script can mix line-based and raw reads. relay bridges a connection to another loopback port,
 * and concurrentHandshakes puts parallel TLS handshakes against a server.
 */
#pragma once
// Real peers for client tests: certificates made at run time, a loopback
// server whose connections run a test's script (plain or TLS), and small
// HTTP/1.1 reading helpers for those scripts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/dial.h"
#include "platform/net/socket_bio.h"
#include "platform/net/tls_client.h"

namespace brindlow::testpeers {

// An error's text as a string, for comparisons.
template <typename R>
std::string errorText(const R& result) {
  // On success it yields a fixed placeholder text, so the comparison shows a readable value and
  // never calls error() on an ok result.
  return result.ok() ? std::string("<no error>") : std::string(result.error().message());
}

// ---- certificates ----

struct KeyCert {
  std::string certPem;
  std::string keyPem;
  // The raw key and certificate are owned by this struct: release them with freeKeyCert, or
  // through TestPki's destructor for its two members.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

// Serializes into a memory BIO. The text is copied into the string before BIO_free releases the
// buffer it lives in.
inline std::string toPem(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

inline std::string toPem(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  // No cipher and no passphrase are given, so the key PEM is written unencrypted.
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// A certificate for cn with the given subject alternative names
// ("DNS:localhost,IP:127.0.0.1"; empty: none), signed by issuer or itself.
inline KeyCert makeCert(const std::string& cn, const std::string& san, const KeyCert* issuer, bool isCa) {
  KeyCert kc;
  // Every call makes a new P-256 key, the self-signed CA's included.
  kc.key = EVP_EC_gen("P-256");
  kc.cert = X509_new();
  // Version value 2 denotes X.509 v3, which the extensions added below require.
  X509_set_version(kc.cert, 2);
  // Static and atomic, so serial numbers stay distinct across all certificates made in the
  // process, from any thread.
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(kc.cert), serial++);
  // Valid from one hour before now until 24 hours after.
  X509_gmtime_adj(X509_getm_notBefore(kc.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(kc.cert), 3600L * 24);
  X509_set_pubkey(kc.cert, kc.key);
  X509_NAME* name = X509_get_subject_name(kc.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  // With no issuer, the certificate names itself as issuer and later signs with its own key,
  // making it self-signed.
  X509_set_issuer_name(kc.cert, issuer ? X509_get_subject_name(issuer->cert) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells the extension code which certificate is the issuer and which is the subject.
  X509V3_set_ctx(&ctx, issuer ? issuer->cert : kc.cert, kc.cert, nullptr, nullptr, 0);
  // A value the config syntax rejects yields no extension and is skipped. X509_add_ext stores its
  // own copy, so the local one is freed right away.
  auto addExt = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext) {
      X509_add_ext(kc.cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
  };
  // A CA gets critical basicConstraints CA:TRUE plus keyCertSign and cRLSign usage. A leaf
  // certificate is marked CA:FALSE.
  addExt(NID_basic_constraints, isCa ? "critical,CA:TRUE" : "CA:FALSE");
  if (isCa) addExt(NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!san.empty()) addExt(NID_subject_alt_name, san.c_str());
  X509_sign(kc.cert, issuer ? issuer->key : kc.key, EVP_sha256());
  kc.certPem = toPem(kc.cert);
  kc.keyPem = toPem(kc.key);
  return kc;
}

// Nulls the pointers after freeing, so a second call passes null to both free functions and frees
// nothing twice.
inline void freeKeyCert(KeyCert& kc) {
  EVP_PKEY_free(kc.key);
  X509_free(kc.cert);
  kc.key = nullptr;
  kc.cert = nullptr;
}

// A CA and a server certificate for localhost and 127.0.0.1 signed by it.
struct TestPki {
  KeyCert ca;
  KeyCert server;
  // The server certificate is issued by ca, so a client that trusts ca.certPem accepts it for
  // localhost or 127.0.0.1.
  TestPki() {
    ca = makeCert("Test CA", "", nullptr, true);
    server = makeCert("localhost", "DNS:localhost,IP:127.0.0.1", &ca, false);
  }
  ~TestPki() {
    for (KeyCert* kc : {&ca, &server}) {
      EVP_PKEY_free(kc->key);
      X509_free(kc->cert);
    }
  }
};

// A server context presenting kc; alpn: protocols the server accepts, in
// its order of preference.
inline SSL_CTX* serverContext(const KeyCert& kc, std::vector<std::string> alpn = {}, int maxVersion = 0) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, kc.cert);
  SSL_CTX_use_PrivateKey(ctx, kc.key);
  // A nonzero maxVersion caps the protocol version, sets the minimum to none and lowers the
  // security level to 0, so old protocol versions and weak ciphers can still be negotiated.
  if (maxVersion) {
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx, 0);
    SSL_CTX_set_max_proto_version(ctx, maxVersion);
  }
  if (!alpn.empty()) {
    // The preferences outlive every context: kept until the process ends.
    static std::mutex mu;
    // A std::list, so emplace_back never moves earlier entries and the pointer handed to OpenSSL
    // as arg stays valid for the process's life.
    static std::list<std::vector<std::string>> kept;
    std::vector<std::string>* prefs;
    {
      std::lock_guard lock(mu);
      prefs = &kept.emplace_back(std::move(alpn));
    }
    // Server preference wins: the outer loop walks prefs in order, and the inner loop scans the
    // client's list. With the client offering "h2","http/1.1" and prefs {"http/1.1","h2"}, the
    // result is "http/1.1".
    SSL_CTX_set_alpn_select_cb(
        ctx,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
           void* arg) -> int {
          auto* p = static_cast<std::vector<std::string>*>(arg);
          for (const auto& want : *p) {
            for (unsigned i = 0; i < inlen;) {
              // The client's list is a sequence of entries, each one length byte followed by that
              // many bytes. *out points into that list, not into prefs.
              unsigned len = in[i];
              if (std::string(reinterpret_cast<const char*>(in + i + 1), len) == want) {
                *out = in + i + 1;
                *outlen = static_cast<unsigned char>(len);
                return SSL_TLSEXT_ERR_OK;
              }
              i += 1 + len;
            }
          }
          // NOACK means no protocol matched: the handshake continues without ALPN, and
          // PeerConn::alpn() then returns "".
          return SSL_TLSEXT_ERR_NOACK;
        },
        prefs);
  }
  return ctx;
}

// Makes a server context ask for a client certificate signed by ca;
// required: a handshake without one fails.
inline SSL_CTX* requestClientCertificates(SSL_CTX* ctx, const KeyCert& ca, bool required) {
  // The CA goes both into the verify store, to check the client's chain, and into the CA name list
  // sent with the certificate request.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca.cert);
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca.cert)));
  SSL_CTX_set_client_CA_list(ctx, names);
  // If required is false, a client that sends no certificate still completes the handshake. A
  // certificate that does not chain to ca fails verification either way.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | (required ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
  return ctx;
}

// ---- a connection as the test server sees it ----

class PeerConn {
 public:
  // With tls, reads and writes go through an SSL object over a socket BIO. Without it, fd_ is used
  // directly with recv and send.
  PeerConn(int fd, SSL_CTX* tls) : fd_(fd) {
    if (tls) {
      ssl_ = SSL_new(tls);
      BIO* bio = net::newSocketBio(fd);
      SSL_set_bio(ssl_, bio, bio);
    }
  }
  ~PeerConn() {
    if (ssl_) SSL_free(ssl_);
    for (SSL* s : outerSsls_) SSL_free(s);
  }

  // TLS accept; false when the client gave up.
  bool handshake() {
    if (!ssl_) return true;
    // The error queue is cleared before and after, so a failed accept leaves nothing for later
    // OpenSSL calls on this thread to pick up.
    ERR_clear_error();
    bool ok = SSL_accept(ssl_) == 1;
    ERR_clear_error();
    return ok;
  }

  // Wraps this connection's TLS in a second TLS layer (TLS inside TLS).
  bool nestTls(SSL_CTX* inner) {
    // The current session becomes an SSL filter BIO that carries the inner session. BIO_NOCLOSE
    // keeps that BIO from freeing the outer SSL, which the destructor frees after the inner one.
    BIO* outerBio = BIO_new(BIO_f_ssl());
    BIO_set_ssl(outerBio, ssl_, BIO_NOCLOSE);
    outerSsls_.push_back(ssl_);
    ssl_ = SSL_new(inner);
    SSL_set_bio(ssl_, outerBio, outerBio);
    return handshake();
  }

  // Returns "" on a plain connection or when no protocol was selected.
  std::string alpn() const {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    if (ssl_) SSL_get0_alpn_selected(ssl_, &p, &len);
    return p ? std::string(reinterpret_cast<const char*>(p), len) : "";
  }

  // Buffered bytes come first, so data read ahead by readUntil or readExact is not lost. Errors
  // and end of stream both return 0.
  ssize_t readSome(char* buf, size_t len) {
    if (!buffered_.empty()) {
      size_t n = std::min(len, buffered_.size());
      std::memcpy(buf, buffered_.data(), n);
      buffered_.erase(0, n);
      return static_cast<ssize_t>(n);
    }
    if (ssl_) {
      size_t n = 0;
      int r = SSL_read_ex(ssl_, buf, len, &n);
      ERR_clear_error();
      return r == 1 ? static_cast<ssize_t>(n) : 0;
    }
    ssize_t n = ::recv(fd_, buf, len, 0);
    return n < 0 ? 0 : n;
  }

  // Bytes up to and including delim; false when the stream ended first.
  bool readUntil(const std::string& delim, std::string* out, size_t max = 64 << 20) {
    for (;;) {
      size_t at = buffered_.find(delim);
      if (at != std::string::npos) {
        *out = buffered_.substr(0, at + delim.size());
        buffered_.erase(0, at + delim.size());
        return true;
      }
      // max bounds how much is buffered while the delimiter is still missing; the default is 64
      // MiB.
      if (buffered_.size() > max) return false;
      char buf[16384];
      // rawRead bypasses buffered_; whatever it returns is appended and searched again on the next
      // pass.
      ssize_t n = rawRead(buf, sizeof buf);
      if (n <= 0) return false;
      buffered_.append(buf, static_cast<size_t>(n));
    }
  }

  bool readExact(size_t n, std::string* out) {
    while (buffered_.size() < n) {
      char buf[16384];
      ssize_t r = rawRead(buf, sizeof buf);
      if (r <= 0) return false;
      buffered_.append(buf, static_cast<size_t>(r));
    }
    *out = buffered_.substr(0, n);
    buffered_.erase(0, n);
    return true;
  }

  // Reads and drops everything until the peer closes.
  void drain() {
    char buf[16384];
    while (rawRead(buf, sizeof buf) > 0) {
    }
    buffered_.clear();
  }

  // True when the peer closed (EOF) before sending anything more.
  bool readsEof() {
    char c;
    // A byte already in the buffer counts as more data, so the result is false without reading
    // anything.
    return buffered_.empty() && rawRead(&c, 1) <= 0;
  }

  bool write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n;
      if (ssl_) {
        size_t w = 0;
        // A failure in either path returns false. Partial sends loop until every byte is out.
        n = SSL_write_ex(ssl_, data.data(), data.size(), &w) == 1 ? static_cast<ssize_t>(w) : -1;
        ERR_clear_error();
      } else {
        // MSG_NOSIGNAL: writing to a closed peer returns an error instead of raising SIGPIPE.
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Makes the end of the script close the connection with a TCP reset.
  void reset() {
    // Linger on with a zero timeout makes the later close() drop unsent data and send RST. That
    // close happens in TestServer's worker after the script returns.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }

  // The common name of the client's certificate, "" when it sent none.
  std::string peerCommonName() const {
    if (!ssl_) return "";
    // get1 takes a reference to the certificate, released below after the name is copied out.
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (!cert) return "";
    char cn[256] = {0};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    X509_free(cert);
    return cn;
  }

 private:
  // Unbuffered read used by the buffering helpers. A TLS error, end of stream or socket error all
  // give 0, and EINTR is retried on the plain path.
  ssize_t rawRead(char* buf, size_t len) {
    if (ssl_) {
      size_t n = 0;
      int r = SSL_read_ex(ssl_, buf, len, &n);
      ERR_clear_error();
      return r == 1 ? static_cast<ssize_t>(n) : 0;
    }
    ssize_t n;
    do {
      n = ::recv(fd_, buf, len, 0);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? 0 : n;
  }

  int fd_;
  SSL* ssl_ = nullptr;
  std::vector<SSL*> outerSsls_;
  std::string buffered_;
};

// ---- the server ----

// Listens on 127.0.0.1:0; each accepted connection runs the script in a
// task of its own. The destructor closes the listener and every connection
// still open and waits for the scripts.
class TestServer {
 public:
  using Script = std::function<void(PeerConn&)>;

  // Binding port 0 lets the kernel pick a free port, which getsockname reads back. A tls context
  // passed in is owned from here on and freed by stop().
  explicit TestServer(Script script, SSL_CTX* tls = nullptr, int backlog = 64)
      : script_(std::move(script)), tls_(tls) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, backlog) != 0)
      throw std::runtime_error("test server: cannot listen");
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Writing to this pipe wakes acceptLoop's poll, which otherwise waits forever.
    if (::pipe(wake_) != 0) throw std::runtime_error("test server: pipe");
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~TestServer() { stop(); }

  void stop() {
    // exchange makes stop idempotent, so the destructor after an explicit stop() does nothing.
    if (stopped_.exchange(true)) return;
    [[maybe_unused]] ssize_t w = ::write(wake_[1], "x", 1);
    // The acceptor is joined first, so workers_ no longer grows while it is iterated below.
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      // shutdown rather than close: a script blocked in a read sees end of stream, and its worker
      // still owns and closes the descriptor.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    if (tls_) SSL_CTX_free(tls_);
  }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }
  // Connections whose script is still running.
  int openConnections() {
    std::lock_guard lock(mu_);
    return static_cast<int>(open_.size());
  }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // A failed poll, for example one interrupted by a signal, is simply retried.
      if (::poll(fds, 2, -1) < 0) continue;
      // Any event on the wake pipe ends the loop, even with connections still pending.
      if (fds[1].revents) return;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // Counted before the TLS handshake, so accepted() includes connections whose handshake
      // failed.
      ++accepted_;
      // One lock covers both open_ and workers_, which stop() reads after joining the acceptor.
      std::lock_guard lock(mu_);
      open_.insert(c);
      workers_.emplace_back([this, c] {
        {
          // The inner scope destroys PeerConn, freeing its SSL objects, before the descriptor
          // leaves open_ and is closed.
          PeerConn conn(c, tls_);
          if (conn.handshake()) script_(conn);
        }
        {
          // Erasing under the lock before close keeps stop() from shutting down a descriptor
          // number the kernel may already have handed out again.
          std::lock_guard lock(mu_);
          open_.erase(c);
        }
        ::close(c);
      });
    }
  }

  Script script_;
  SSL_CTX* tls_;
  int fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopped_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::set<int> open_;
  std::vector<std::thread> workers_;
};

// Connects to 127.0.0.1:port and copies bytes both ways between it and c
// until both directions have ended; false when the connect failed.
inline bool relay(PeerConn& c, int port) {
  // The upstream side is plain TCP even when c is TLS, so the relay forwards the decrypted stream
  // to the upstream port.
  int up = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(up, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(up);
    return false;
  }
  // The thread captures c and up by reference; it is joined below before either goes away.
  std::thread down([&] {
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(up, buf, sizeof buf, 0);
      if (n <= 0 || !c.write(std::string_view(buf, static_cast<size_t>(n)))) break;
    }
    // Half-closes toward the client once upstream ends, while the other direction may still be
    // running.
    c.shutdownWrite();
  });
  char buf[16384];
  for (;;) {
    ssize_t n = c.readSome(buf, sizeof buf);
    if (n <= 0 || ::send(up, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
  }
  ::shutdown(up, SHUT_WR);
  down.join();
  ::close(up);
  return true;
}

// ---- HTTP/1.1 helpers for scripts ----

struct SeenRequest {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  bool chunked = false;

  // The first field with that name wins; a missing name gives "".
  std::string header(const std::string& lowerName) const {
    for (const auto& [n, v] : headers)
      if (n == lowerName) return v;
    return "";
  }
  bool has(const std::string& lowerName) const {
    for (const auto& [n, v] : headers)
      if (n == lowerName) return true;
    return false;
  }
};

// Reads one request head (and its body when readBody); false when the
// connection ended first.
inline bool readRequest(PeerConn& c, SeenRequest* r, bool readBody = true) {
  std::string head;
  if (!c.readUntil("\r\n\r\n", &head)) return false;
  *r = SeenRequest{};
  // The request line is split at its first and last space, so "GET /a b HTTP/1.1" yields target
  // "/a b".
  size_t eol = head.find("\r\n");
  std::string line = head.substr(0, eol);
  size_t s1 = line.find(' '), s2 = line.rfind(' ');
  r->method = line.substr(0, s1);
  r->target = line.substr(s1 + 1, s2 - s1 - 1);
  r->version = line.substr(s2 + 1);
  size_t pos = eol + 2;
  // head ends with the blank line's CRLF, so stopping two bytes short skips it. Each earlier line
  // is split at its first colon, and leading spaces are removed from the value.
  while (pos < head.size() - 2) {
    size_t e = head.find("\r\n", pos);
    std::string field = head.substr(pos, e - pos);
    size_t colon = field.find(':');
    std::string name = field.substr(0, colon);
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string value = field.substr(colon + 1);
    while (!value.empty() && value[0] == ' ') value.erase(0, 1);
    r->headers.emplace_back(name, value);
    pos = e + 2;
  }
  if (!readBody) return true;
  // Only the exact value "chunked" selects this path, and it takes precedence over content-length.
  // stoul reads the size as hex and stops at the first non-hex character, so "1a;x=y" gives 26.
  if (r->header("transfer-encoding") == "chunked") {
    r->chunked = true;
    for (;;) {
      std::string sizeLine;
      if (!c.readUntil("\r\n", &sizeLine)) return false;
      size_t n = std::stoul(sizeLine, nullptr, 16);
      if (n == 0) {
        // After the zero-size chunk, one more line is read: the final CRLF when no trailers
        // follow.
        std::string rest;
        return c.readUntil("\r\n", &rest);
      }
      std::string data, crlf;
      if (!c.readExact(n, &data) || !c.readExact(2, &crlf)) return false;
      r->body += data;
    }
  }
  if (r->has("content-length")) return c.readExact(std::stoul(r->header("content-length")), &r->body);
  return true;
}

// Content-Length always comes from body.size(). Each header line in extraHeaders must end with
// CRLF, because only the blank line is added after it.
inline std::string response(int status, const std::string& reason, const std::string& body,
                            const std::string& extraHeaders = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

// Many client handshakes at once against address (each reads the server's
// first bytes and closes): how many failed, and the first failure's text.
struct HandshakeStress {
  int failures = 0;
  std::string firstError;
};

// Each of threadCount threads runs each handshakes in sequence, 16 × 40 = 640 by default. Only
// handshake failures are counted; a failed TCP dial is skipped.
inline HandshakeStress concurrentHandshakes(const std::string& address, const net::TlsClientConfig& config,
                                            int threadCount = 16, int each = 40) {
  std::atomic<int> failures{0};
  std::mutex mu;
  std::string firstError;
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < each; ++i) {
        auto tcp = net::dialTcp(address, {});
        if (!tcp) continue;
        auto r = net::tlsClientHandshake(std::move(*tcp), config, 10000);
        if (!r) {
          ++failures;
          std::lock_guard lock(mu);
          if (firstError.empty()) firstError = r.error().message();
          continue;
        }
        char buf[64];
        (void)r->stream->read(buf, sizeof buf);
        r->stream->close();
      }
    });
  }
  for (auto& t : threads) t.join();
  return {failures.load(), firstError};
}

}  // namespace brindlow::testpeers
