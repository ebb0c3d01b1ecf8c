// Closing a stream from another task: every blocked reader or writer wakes,
// and their calls fail with "use of closed network connection", for plain
// TCP, TLS client and TLS server streams alike.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/net/dial.h"
#include "platform/net/listener.h"
#include "platform/net/tls_client.h"
#include "platform/net/tls_listener.h"
#include "unit/blocked_task.h"
#include "unit/transport/peers.h"

namespace brindlow::net {
namespace {

using testpeers::errorText;
using testpeers::PeerConn;
using testpeers::serverContext;
using testpeers::TestPki;
using testpeers::TestServer;
using testtasks::taskId;
using testtasks::waitUntilBlocked;

std::atomic<bool> released{false};

// Blocks a reader in another task, closes the stream from this one, and
// returns what the reader got.
std::string readerWokenByClose(ByteStream& s) {
  std::optional<Result<size_t>> n;
  std::atomic<long> task{0};
  std::thread reader([&] {
    task = taskId();
    char buf[16];
    n = s.read(buf, sizeof buf);
  });
  waitUntilBlocked(task);
  s.close();
  reader.join();
  if (!n || n->ok()) return "<read did not fail>";
  EXPECT_EQ(n->code(), ErrorCode::Closed);
  return n->error().message();
}

std::string writerWokenByClose(ByteStream& s) {
  Result<void> written;
  std::atomic<long> task{0};
  std::thread writer([&] {
    task = taskId();
    // The peer never reads: the socket buffers fill and the write blocks.
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 256 && written.ok(); ++i) written = s.writeAll(chunk.data(), chunk.size());
  });
  waitUntilBlocked(task);
  s.close();
  writer.join();
  released = true;
  if (written.ok()) return "<write did not fail>";
  EXPECT_EQ(written.code(), ErrorCode::Closed);
  return written.error().message();
}

// Neither reads nor writes until the test releases it (at most 10 s).
void hold(PeerConn&) {
  for (int i = 0; i < 500 && !released.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST(StreamClose, PlainTcpReaderWakesAndLaterCallsFail) {
  TestServer server([](PeerConn& c) { c.drain(); });
  auto tcp = dialTcp(server.address(), {});
  ASSERT_TRUE(tcp.ok()) << errorText(tcp);
  ByteStream& s = **tcp;
  std::string remote = s.remoteAddress();
  EXPECT_EQ(readerWokenByClose(s), "read tcp " + remote + ": use of closed network connection");
  EXPECT_EQ(s.fd(), -1);
  char buf[4];
  auto n = s.read(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.code(), ErrorCode::Closed);
  EXPECT_STREQ(n.error().message(), ("read tcp " + remote + ": use of closed network connection").c_str());
  auto w = s.writeAll("x", 1);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.code(), ErrorCode::Closed);
  EXPECT_STREQ(w.error().message(), ("write tcp " + remote + ": use of closed network connection").c_str());
  s.close();  // twice is harmless
}

TEST(StreamClose, PlainTcpWriterWakes) {
  released = false;
  TestServer server(hold);
  auto tcp = dialTcp(server.address(), {});
  ASSERT_TRUE(tcp.ok()) << errorText(tcp);
  std::string error = writerWokenByClose(**tcp);
  EXPECT_NE(error.find("use of closed network connection"), std::string::npos) << error;
}

class TlsStreamClose : public ::testing::Test {
 protected:
  std::unique_ptr<ByteStream> connect(const TestServer& server) {
    auto tcp = dialTcp(server.address(), {});
    EXPECT_TRUE(tcp.ok()) << errorText(tcp);
    if (!tcp) return nullptr;
    TlsClientConfig config;
    config.serverName = "localhost";
    config.caPem = pki_.ca.certPem;
    auto tls = tlsClientHandshake(std::move(*tcp), config, 10000);
    EXPECT_TRUE(tls.ok()) << errorText(tls);
    return tls ? std::move(tls->stream) : nullptr;
  }
  TestPki pki_;
};

TEST_F(TlsStreamClose, ReaderWakesAndLaterCallsFail) {
  TestServer server([](PeerConn& c) { c.drain(); }, serverContext(pki_.server));
  auto s = connect(server);
  ASSERT_TRUE(s);
  std::string error = readerWokenByClose(*s);
  EXPECT_NE(error.find("use of closed network connection"), std::string::npos) << error;
  EXPECT_EQ(s->fd(), -1);
  char buf[4];
  auto n = s->read(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.code(), ErrorCode::Closed);
  error = n.error().message();
  EXPECT_NE(error.find("use of closed network connection"), std::string::npos) << error;
  auto w = s->writeAll("x", 1);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.code(), ErrorCode::Closed);
  error = w.error().message();
  EXPECT_NE(error.find("use of closed network connection"), std::string::npos) << error;
}

TEST_F(TlsStreamClose, WriterWakesWithoutWaitingForTheCloseAlert) {
  released = false;
  TestServer server(hold, serverContext(pki_.server));
  auto s = connect(server);
  ASSERT_TRUE(s);
  auto started = std::chrono::steady_clock::now();
  std::string error = writerWokenByClose(*s);
  EXPECT_NE(error.find("use of closed network connection"), std::string::npos) << error;
  // No close alert queued behind the blocked write (that would take 5 s).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

// A connection tracker closes the TCP connection under a TLS stream: the
// TLS stream's reader wakes with the same text.
TEST_F(TlsStreamClose, ClosingTheConnectionUnderneathWakesTheReader) {
  TestServer server([](PeerConn& c) { c.drain(); }, serverContext(pki_.server));
  auto tcp = dialTcp(server.address(), {});
  ASSERT_TRUE(tcp.ok()) << errorText(tcp);
  ByteStream* under = tcp->get();
  TlsClientConfig config;
  config.serverName = "localhost";
  config.caPem = pki_.ca.certPem;
  auto tls = tlsClientHandshake(std::move(*tcp), config, 10000);
  ASSERT_TRUE(tls.ok()) << errorText(tls);
  ByteStream& s = *tls->stream;
  std::optional<Result<size_t>> n;
  std::atomic<long> task{0};
  std::thread reader([&] {
    task = taskId();
    char buf[16];
    n = s.read(buf, sizeof buf);
  });
  waitUntilBlocked(task);
  under->close();
  reader.join();
  ASSERT_TRUE(n && !n->ok());
  EXPECT_EQ(n->code(), ErrorCode::Closed);
  std::string error = n->error().message();
  EXPECT_NE(error.find("use of closed network connection"), std::string::npos) << error;
}

TEST_F(TlsStreamClose, ServerStreamReaderWakes) {
  auto pair = parseKeyPair(pki_.server.certPem, pki_.server.keyPem);
  ASSERT_TRUE(pair.ok()) << errorText(pair);
  auto listener = listenTls(*pair);
  ASSERT_TRUE(listener.ok()) << errorText(listener);
  std::thread client([&] {
    auto tcp = dialTcp((*listener)->address(), {});
    if (!tcp) return;
    TlsClientConfig config;
    config.insecureSkipVerify = true;
    auto tls = tlsClientHandshake(std::move(*tcp), config, 10000);
    if (!tls) return;
    char b;
    (void)tls->stream->read(&b, 1);  // until the server side closes
  });
  auto conn = (*listener)->accept();
  ASSERT_TRUE(conn.ok()) << errorText(conn);
  ASSERT_TRUE((*conn)->handshake().ok());
  std::string error = readerWokenByClose(**conn);
  EXPECT_NE(error.find("use of closed network connection"), std::string::npos) << error;
  client.join();
  (*listener)->close();
}

}  // namespace
}  // namespace brindlow::net
