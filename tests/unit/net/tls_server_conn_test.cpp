// The TLS server connection against an in-process OpenSSL client over
// loopback: handshake in the connection's task, its state, one reader and
// one writer at once, close alerts and interruption.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/net/socket_bio.h"
#include "platform/net/tls_listener.h"
#include "unit/net/test_keys.h"

namespace brindlow::net {
namespace {

using namespace std::chrono_literals;

int connectTo(const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.find(':') + 1))));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A TLS client in this process; blocking unless made otherwise.
struct Client {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;

  // The version cap lets a test force TLS 1.2. With partial writes enabled, SSL_write may return
  // fewer bytes than asked, and the send loop in OneReaderAndOneWriterAtOnce counts on that. One
  // socket BIO serves as both the read and the write side. The name is sent for SNI only when one
  // is given, so the state test can check that an empty name reaches the server.
  Client(const std::string& address, int maxVersion, const char* serverName) {
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx, maxVersion);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    fd = connectTo(address);
    ssl = SSL_new(ctx);
    BIO* bio = newSocketBio(fd);
    SSL_set_bio(ssl, bio, bio);
    if (serverName) SSL_set_tlsext_host_name(ssl, serverName);
  }
  // The SSL object is freed before the context it was made from, and the descriptor is closed
  // last.
  ~Client() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
  // Blocks until the handshake completes or fails, so a server must be accepting in another task
  // before this is called.
  bool handshake() { return SSL_connect(ssl) == 1; }
};

class TlsServerConnTest : public ::testing::Test {
 protected:
  // All tests share one EC P-256 key whose certificate is for "localhost". It is held through a
  // heap-allocated shared_ptr that TearDownTestSuite deletes; if parsing fails, the assertion
  // returns early and keyPair_ stays null.
  static void SetUpTestSuite() {
    auto key = testing::makeKey("EC", "P-256");
    auto parsed = parseKeyPair(testing::certPem(key.get(), "localhost"), testing::keyPem(key.get()));
    ASSERT_TRUE(parsed.ok()) << parsed.error().what();
    keyPair_ = new std::shared_ptr<const KeyPair>(parsed.value());
  }
  static void TearDownTestSuite() { delete keyPair_; }

  // Each test gets a fresh listener, and TearDown closes it.
  void SetUp() override {
    auto l = listenTls(*keyPair_);
    ASSERT_TRUE(l.ok()) << l.error().what();
    listener_ = std::move(l.value());
  }
  void TearDown() override { listener_->close(); }

  // Accepts one connection and runs its handshake in another task.
  std::future<std::unique_ptr<ServerConn>> serveOne(std::string* handshakeError = nullptr) {
    // Accept and the server side of the handshake run in their own task because the server and the
    // client handshake each block on the other. The future holds nullptr only when accept fails. A
    // failed handshake still yields the connection, with its error text stored in *handshakeError
    // when that is given.
    return std::async(std::launch::async, [this, handshakeError]() -> std::unique_ptr<ServerConn> {
      auto conn = listener_->accept();
      if (!conn.ok()) return nullptr;
      auto hs = conn.value()->handshake();
      if (!hs.ok() && handshakeError) *handshakeError = hs.error().what();
      return std::move(conn.value());
    });
  }

  static std::shared_ptr<const KeyPair>* keyPair_;
  std::unique_ptr<Listener> listener_;
};

std::shared_ptr<const KeyPair>* TlsServerConnTest::keyPair_ = nullptr;

// The silent client sends no bytes, so accept must return without a handshake: tlsState stays null
// until one completes. Once the client closes, handshake fails and reports "EOF".
TEST_F(TlsServerConnTest, AcceptDoesNoHandshake) {
  // A client that never speaks must not hold up the accept.
  int silent = connectTo(listener_->address());
  auto conn = listener_->accept();
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(conn.value()->tlsState(), nullptr);
  EXPECT_EQ(conn.value()->remoteAddress().rfind("127.0.0.1:", 0), 0u);
  ::close(silent);
  auto hs = conn.value()->handshake();
  ASSERT_FALSE(hs.ok());
  EXPECT_STREQ(hs.error().what(), "EOF");
}

TEST_F(TlsServerConnTest, StateAfterHandshake) {
  struct Case {
    int maxVersion;
    const char* serverName;
    uint16_t version;
  } cases[] = {
      {TLS1_3_VERSION, "api.example", 0x0304},
      {TLS1_2_VERSION, nullptr, 0x0303},
  };
  // Each case gets its own server task and client, so the version and server name come from a
  // fresh handshake.
  for (const auto& c : cases) {
    auto server = serveOne();
    Client client(listener_->address(), c.maxVersion, c.serverName);
    ASSERT_TRUE(client.handshake());
    auto conn = server.get();
    ASSERT_TRUE(conn);
    const TlsState* state = conn->tlsState();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->version, c.version);
    // The server's cipher suite must match the one the client negotiated, in protocol-id form.
    EXPECT_EQ(state->cipherSuite, SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(client.ssl)));
    EXPECT_EQ(state->serverName, c.serverName ? c.serverName : "");
    if (c.version == 0x0303) {
      EXPECT_EQ(state->cipherSuite, 0xc02c);
    }
  }
}

TEST_F(TlsServerConnTest, OneReaderAndOneWriterAtOnce) {
  // The server reads and writes from two tasks while the client speaks one
  // direction at a time, with more bytes than the socket buffers hold: first
  // the client reads everything before it sends (a reader that kept the
  // connection locked while it waited would starve the writer), then it
  // sends everything before it reads (the same for a waiting writer).
  constexpr size_t kBytes = 16 << 20;
  // The byte expected at stream offset i depends on a seed. Seed 1 is used for client-to-server
  // data and seed 2 for server-to-client data, so bytes that cross directions fail the check. For
  // example, i = 1 with seed 2 gives (131 + 2) & 0xff = 133.
  auto pattern = [](size_t i, unsigned seed) { return static_cast<char>((i * 131 + seed) & 0xff); };
  for (bool clientReadsFirst : {true, false}) {
    SCOPED_TRACE(clientReadsFirst ? "client reads first" : "client writes first");
    auto server = serveOne();
    Client client(listener_->address(), TLS1_3_VERSION, nullptr);
    ASSERT_TRUE(client.handshake());
    auto conn = server.get();
    ASSERT_TRUE(conn);

    // The reader checks each byte against seed 1 at its offset in the stream. It returns "" after
    // kBytes, or a message on error, corruption, or a zero-length read before the end.
    auto reader = std::async(std::launch::async, [&] {
      std::vector<char> buf(50000);
      for (size_t got = 0; got < kBytes;) {
        auto r = conn->read(buf.data(), buf.size());
        if (!r) return std::string("read ended early: ") + r.error().message();
        size_t n = *r;
        if (n == 0) return std::string("read ended early: ");
        for (size_t i = 0; i < n; ++i) {
          if (buf[i] != pattern(got + i, 1)) return std::string("corrupt");
        }
        got += n;
      }
      return std::string();
    });
    // The writer fills chunks of 70001 bytes with seed 2 until kBytes are sent. 16 MiB is 239 full
    // chunks plus a last chunk of 46977 bytes.
    auto writer = std::async(std::launch::async, [&] {
      std::vector<char> buf(70001);
      for (size_t sent = 0; sent < kBytes;) {
        size_t n = std::min(buf.size(), kBytes - sent);
        for (size_t i = 0; i < n; ++i) buf[i] = pattern(sent + i, 2);
        if (auto w = conn->writeAll(buf.data(), n); !w) return std::string("write failed: ") + w.error().message();
        sent += n;
      }
      return std::string();
    });

    // Reading continues after a mismatch, so the byte count is still checked. intact stays false
    // once any byte is wrong.
    auto receive = [&] {
      std::vector<char> in(65536);
      bool intact = true;
      size_t received = 0;
      while (received < kBytes) {
        int r = SSL_read(client.ssl, in.data(), static_cast<int>(in.size()));
        if (r <= 0) break;
        for (int i = 0; i < r; ++i) {
          intact = intact && in[static_cast<size_t>(i)] == pattern(received + static_cast<size_t>(i), 2);
        }
        received += static_cast<size_t>(r);
      }
      EXPECT_EQ(received, kBytes);
      EXPECT_TRUE(intact);
    };
    // Each chunk is generated from the offset actually reached. After a partial write, the next
    // call starts where the last one stopped and the pattern continues unbroken.
    auto send = [&] {
      std::vector<char> out(16384);
      size_t sent = 0;
      while (sent < kBytes) {
        size_t n = std::min(out.size(), kBytes - sent);
        for (size_t i = 0; i < n; ++i) out[i] = pattern(sent + i, 1);
        int w = SSL_write(client.ssl, out.data(), static_cast<int>(n));
        if (w <= 0) break;
        sent += static_cast<size_t>(w);
      }
      EXPECT_EQ(sent, kBytes);
    };
    // While the client only receives, the server reader has nothing to read and the writer must
    // still move. While the client only sends, the reader must move while the writer is stuck on
    // full buffers.
    if (clientReadsFirst) {
      receive();
      send();
    } else {
      send();
      receive();
    }
    // The 60 s bound turns a deadlock between the reader and the writer into a failure rather than
    // a hang.
    ASSERT_EQ(reader.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(writer.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(reader.get(), "");
    EXPECT_EQ(writer.get(), "");
  }
}

TEST_F(TlsServerConnTest, CloseWriteSendsTheAlertAndReadingGoesOn) {
  auto server = serveOne();
  Client client(listener_->address(), TLS1_3_VERSION, nullptr);
  ASSERT_TRUE(client.handshake());
  auto conn = server.get();
  ASSERT_TRUE(conn);
  // "bye" is written before closeWrite so that the data comes ahead of the alert.
  ASSERT_TRUE(conn->writeAll("bye", 3).ok());
  conn->closeWrite();

  char buf[16];
  ASSERT_EQ(SSL_read(client.ssl, buf, sizeof buf), 3);
  int r = SSL_read(client.ssl, buf, sizeof buf);
  // SSL_ERROR_ZERO_RETURN means a close_notify alert arrived, not a bare end of stream.
  EXPECT_EQ(SSL_get_error(client.ssl, r), SSL_ERROR_ZERO_RETURN);  // close_notify, not a bare end of stream

  ASSERT_EQ(SSL_write(client.ssl, "more", 4), 4);
  std::string got;
  // The loop reads until four bytes arrive, since "more" may come in more than one read.
  while (got.size() < 4) {
    auto n = conn->read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    ASSERT_GT(*n, 0u);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "more");
  auto w = conn->writeAll("x", 1);
  ASSERT_FALSE(w.ok());
  // After closeWrite, writing fails with this text, while reading still works.
  EXPECT_STREQ(w.error().message(), "tls: protocol is shutdown");

  // The client's close_notify makes the server's read return 0 bytes successfully rather than
  // fail.
  SSL_shutdown(client.ssl);
  auto end = conn->read(buf, sizeof buf);
  ASSERT_TRUE(end.ok()) << end.error().message();
  EXPECT_EQ(*end, 0u);
}

TEST_F(TlsServerConnTest, CloseSendsTheAlert) {
  auto server = serveOne();
  Client client(listener_->address(), TLS1_2_VERSION, nullptr);
  ASSERT_TRUE(client.handshake());
  auto conn = server.get();
  ASSERT_TRUE(conn);
  conn->close();
  // close releases the descriptor, which then reads as -1.
  EXPECT_EQ(conn->fd(), -1);
  char buf[16];
  int r = SSL_read(client.ssl, buf, sizeof buf);
  EXPECT_EQ(SSL_get_error(client.ssl, r), SSL_ERROR_ZERO_RETURN);
  // Once closed, reads fail with ErrorCode::Closed and writes fail too.
  auto n = conn->read(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.code(), ErrorCode::Closed);
  EXPECT_FALSE(conn->writeAll("x", 1).ok());
}

TEST_F(TlsServerConnTest, CloseEndsEvenWhenThePeerNeverReads) {
  // The close alert cannot be written into full buffers: close() gives up
  // after its bound, and a writer waiting for room fails instead of waiting
  // for ever.
  auto server = serveOne();
  Client client(listener_->address(), TLS1_3_VERSION, nullptr);
  ASSERT_TRUE(client.handshake());
  auto conn = server.get();
  ASSERT_TRUE(conn);
  // Fill the socket's buffers behind the TLS layer's back (the client never
  // reads, so the garbage is never seen).
  std::vector<char> junk(1 << 16, 'j');
  // Non-blocking sends repeat until the kernel buffers are full and send returns -1. MSG_NOSIGNAL
  // keeps a broken pipe from raising SIGPIPE.
  while (::send(conn->fd(), junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
  // The writer and close run at once. Both must finish within 60 s, and the writer must report
  // failure.
  auto writer = std::async(std::launch::async, [&] { return conn->writeAll("more", 4); });
  auto closing = std::async(std::launch::async, [&] { conn->close(); });
  ASSERT_EQ(closing.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(writer.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(writer.get().ok());
}

TEST_F(TlsServerConnTest, InterruptEndsABlockedRead) {
  auto server = serveOne();
  Client client(listener_->address(), TLS1_3_VERSION, nullptr);
  ASSERT_TRUE(client.handshake());
  auto conn = server.get();
  ASSERT_TRUE(conn);
  auto blocked = std::async(std::launch::async, [&] {
    char buf[16];
    return conn->read(buf, sizeof buf);
  });
  // Running out the 50 ms wait shows the read is blocked, since the client never writes.
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  conn->interrupt();
  ASSERT_EQ(blocked.wait_for(60s), std::future_status::ready);
  auto n = blocked.get();
  // Either an error or an end of stream counts as ended.
  EXPECT_TRUE(!n.ok() || *n == 0);
}

TEST_F(TlsServerConnTest, PeerGoneWithoutAlertReadsAsEnd) {
  auto server = serveOne();
  Client client(listener_->address(), TLS1_3_VERSION, nullptr);
  ASSERT_TRUE(client.handshake());
  auto conn = server.get();
  ASSERT_TRUE(conn);
  ::shutdown(client.fd, SHUT_WR);  // no close_notify: many HTTP clients just close
  char buf[16];
  // The server reports this as a clean end: success with 0 bytes.
  auto n = conn->read(buf, sizeof buf);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 0u);
}

}  // namespace
}  // namespace brindlow::net
