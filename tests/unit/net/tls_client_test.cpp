/*
 * Drives tlsClientHandshake against in-process TestServer peers backed by a test PKI. Areas
 * covered include name and root checks, ALPN, error texts for bad peers, timeouts and
 * cancellation, and concurrent read and write. They also include interrupt, TLS nested inside TLS,
 * and client certificates supplied through a callback. Each connection dials TCP with dialTcp and
 * moves the socket into the handshake through the fixture's connect helper; the tests then
 * exchange newline-terminated lines with the server's handler. Further tests check
 * parseClientCertificate's error texts, its sameAs comparison, and that it leaves OpenSSL's error
 * queue empty.
 */
#include "platform/net/tls_client.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/net/dial.h"
#include "unit/blocked_task.h"
#include "unit/results.h"
#include "unit/transport/peers.h"

namespace brindlow::net {
namespace {

using testpeers::errorText;
using testpeers::PeerConn;
using testpeers::serverContext;
using testpeers::TestPki;
using testpeers::TestServer;

// Answers each line with "echo " and the line, until the client closes.
void echoLines(PeerConn& c) {
  // The echoed reply ends in a newline, as in "hello\n" coming back as "echo hello\n", so the line
  // keeps its newline.
  std::string line;
  while (c.readUntil("\n", &line)) {
    if (!c.write("echo " + line)) return;
  }
}

class TlsClientTest : public ::testing::Test {
 protected:
  Result<TlsClientResult> connect(const TestServer& server, TlsClientConfig config, int timeoutMs = 10000,
                                  Cancellation* cancel = nullptr) {
    // A dial failure is returned as is, and no handshake is tried.
    auto tcp = dialTcp(server.address(), {});
    if (!tcp) return tcp.error();
    // The TCP stream is moved into the handshake, which owns it from here on.
    return tlsClientHandshake(std::move(*tcp), config, timeoutMs, cancel);
  }

  static std::string roundTrip(ByteStream& s, const std::string& line) {
    if (!s.writeAll(line.data(), line.size())) return "<write failed>";
    std::string got;
    char buf[256];
    // The loop stops at the first read that brings a newline; any bytes after it in the same read
    // stay in the result.
    while (got.find('\n') == std::string::npos) {
      ssize_t n = countOf(s.read(buf, sizeof buf));
      // End of stream or an error returns what arrived so far plus "<eof>", so the failing
      // expectation shows the partial text.
      if (n <= 0) return got + "<eof>";
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  // A fresh CA and server certificate for each test, since gtest builds a new fixture per test.
  TestPki pki_;
};

TEST_F(TlsClientTest, VerifiesAgainstConfiguredRootsAndNegotiatesAlpn) {
  // Both sides list h2 first, so h2 is the protocol expected below.
  TestServer server(echoLines, serverContext(pki_.server, {"h2", "http/1.1"}));
  TlsClientConfig config;
  config.serverName = "localhost";
  config.caPem = pki_.ca.certPem;
  config.alpn = {"h2", "http/1.1"};
  auto r = connect(server, config);
  ASSERT_TRUE(r.ok()) << errorText(r);
  EXPECT_EQ(r->alpn, "h2");
  EXPECT_EQ(roundTrip(*r->stream, "hello\n"), "echo hello\n");
  r->stream->close();

  // By IP address: the certificate's IP SAN is checked.
  config.serverName = "127.0.0.1";
  // With only http/1.1 offered by the client, that becomes the negotiated protocol even though the
  // server prefers h2.
  config.alpn = {"http/1.1"};
  r = connect(server, config);
  ASSERT_TRUE(r.ok()) << errorText(r);
  EXPECT_EQ(r->alpn, "http/1.1");
  r->stream->close();
}

TEST_F(TlsClientTest, VerificationFailures) {
  TestServer server(echoLines, serverContext(pki_.server));
  struct Case {
    std::string serverName;
    bool useCa;
    std::string error;
  };
  // All cases share one server and each uses its own config, so one case's settings cannot leak
  // into the next.
  const Case cases[] = {
      {"wrong.example", true,
       "tls: failed to verify certificate: x509: certificate is valid for localhost, not wrong.example"},
      {"127.0.0.2", true, "tls: failed to verify certificate: x509: certificate is valid for 127.0.0.1, not 127.0.0.2"},
      // The system roots do not know the test CA.
      {"localhost", false, "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {"", true, "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config"},
  };
  for (const auto& c : cases) {
    TlsClientConfig config;
    config.serverName = c.serverName;
    // Without caPem the client uses the system roots, which do not include the test CA.
    if (c.useCa) config.caPem = pki_.ca.certPem;
    auto r = connect(server, config);
    EXPECT_EQ(errorText(r), c.error) << c.serverName;
  }

  // Another CA's roots are no better than the system's.
  testpeers::KeyCert other = testpeers::makeCert("Other CA", "", nullptr, true);
  TlsClientConfig config;
  config.serverName = "localhost";
  config.caPem = other.certPem;
  EXPECT_EQ(errorText(connect(server, config)),
            "tls: failed to verify certificate: x509: certificate signed by unknown authority");
  // makeCert hands back a raw key and certificate that the test frees itself.
  EVP_PKEY_free(other.key);
  X509_free(other.cert);
}

TEST_F(TlsClientTest, SkipVerificationAcceptsAnyCertificate) {
  TestServer server(echoLines, serverContext(pki_.server));
  TlsClientConfig config;
  // With verification skipped, neither the unknown CA nor the wrong name stops the handshake.
  config.insecureSkipVerify = true;
  config.serverName = "not-the-name.example";
  auto r = connect(server, config);
  ASSERT_TRUE(r.ok()) << errorText(r);
  EXPECT_EQ(roundTrip(*r->stream, "x\n"), "echo x\n");
  r->stream->close();
}

TEST_F(TlsClientTest, PeerFailures) {
  TlsClientConfig config;
  config.serverName = "localhost";
  config.caPem = pki_.ca.certPem;
  {
    TestServer plain([](PeerConn& c) {
      std::string junk;
      c.readUntil("\x01", &junk, 10);  // any bytes of the hello
      // A plaintext HTTP reply, which the client must reject as not being a TLS record.
      c.write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    });
    EXPECT_EQ(errorText(connect(plain, config)), "tls: first record does not look like a TLS handshake");
  }
  {
    TestServer closes([](PeerConn& c) {
      char hello[16384];
      // The server reads the hello once and returns, closing the connection before any reply,
      // which the client reports as EOF.
      c.readSome(hello, sizeof hello);
    });
    EXPECT_EQ(errorText(connect(closes, config)), "tls: handshake failed: EOF");
  }
  {
    // Only TLS 1.1 on offer: below the client's minimum.
    TestServer old(echoLines, serverContext(pki_.server, {}, TLS1_1_VERSION));
    auto r = connect(old, config);
    // Only the failure is checked, not its text.
    EXPECT_FALSE(r.ok());
  }
}

TEST_F(TlsClientTest, HandshakeTimeOutAndCancellation) {
  // The server reads everything and never answers, so the handshake waits for a server hello that
  // does not come.
  TestServer silent([](PeerConn& c) { c.drain(); });
  TlsClientConfig config;
  config.serverName = "localhost";
  config.caPem = pki_.ca.certPem;
  // A 200 ms timeout ends the wait with the timeout text.
  EXPECT_EQ(errorText(connect(silent, config, 200)), "net/http: TLS handshake timeout");

  Cancellation cancel;
  // Holds this thread's task id, so the canceller waits until this thread is blocked inside the
  // handshake.
  std::atomic<long> connecting{testtasks::taskId()};
  std::thread canceller([&] {
    testtasks::waitUntilBlocked(connecting);  // waiting for the server's hello
    cancel.cancel();
  });
  // A zero timeout is passed, so only the cancellation can end the wait, as the expected
  // "operation was canceled" text shows.
  auto r = connect(silent, config, 0, &cancel);
  canceller.join();
  EXPECT_EQ(errorText(r), "tls: handshake failed: operation was canceled");
}

TEST_F(TlsClientTest, ConcurrentReadAndWriteDoNotBlockEachOther) {
  // The server answers only after it has read everything the client sends;
  // the client reads in one task while another writes.
  const size_t total = 4 << 20;
  TestServer server(
      [&](PeerConn& c) {
        std::string all;
        if (!c.readExact(total, &all)) return;
        c.write("done " + std::to_string(all.size()) + "\n");
      },
      serverContext(pki_.server));
  TlsClientConfig config;
  config.serverName = "localhost";
  config.caPem = pki_.ca.certPem;
  auto r = connect(server, config);
  ASSERT_TRUE(r.ok()) << errorText(r);
  ByteStream& s = *r->stream;
  std::string got;
  std::thread reader([&] {
    char buf[64];
    ssize_t n;
    while (got.find('\n') == std::string::npos && (n = countOf(s.read(buf, sizeof buf))) > 0)
      got.append(buf, static_cast<size_t>(n));
  });
  std::string chunk(64 << 10, 'a');
  // 64 writes of 64 KiB make exactly the 4 MiB total the server waits for.
  for (size_t sent = 0; sent < total; sent += chunk.size()) ASSERT_TRUE(s.writeAll(chunk.data(), chunk.size()).ok());
  reader.join();
  EXPECT_EQ(got, "done " + std::to_string(total) + "\n");
  s.close();
}

TEST_F(TlsClientTest, InterruptWakesABlockedReader) {
  TestServer server([](PeerConn& c) { c.drain(); }, serverContext(pki_.server));
  TlsClientConfig config;
  config.serverName = "localhost";
  config.caPem = pki_.ca.certPem;
  auto r = connect(server, config);
  ASSERT_TRUE(r.ok()) << errorText(r);
  ByteStream& s = *r->stream;
  std::optional<Result<size_t>> n;
  // Set by the reader thread itself, so waitUntilBlocked can watch that thread until it blocks in
  // read.
  std::atomic<long> task{0};
  std::thread reader([&] {
    task = testtasks::taskId();
    char buf[16];
    n = s.read(buf, sizeof buf);
  });
  testtasks::waitUntilBlocked(task);
  // interrupt must wake the blocked read with a Closed error rather than leave it waiting on the
  // silent server.
  s.interrupt();
  reader.join();
  ASSERT_TRUE(n && !n->ok());
  EXPECT_EQ(n->code(), ErrorCode::Closed);
  std::string error = n->error().message();
  EXPECT_NE(error.find("use of closed network connection"), std::string::npos) << error;
  // The stream is still closed after the interrupt, which only woke the reader.
  s.close();
}

TEST_F(TlsClientTest, TlsInsideTls) {
  // An HTTPS proxy's tunnel: TLS to the proxy, then TLS to the server inside.
  SSL_CTX* inner = serverContext(pki_.server, {"http/1.1"});
  TestServer server(
      [&](PeerConn& c) {
        // The handler runs a server handshake inside the outer TLS stream and echoes lines only if
        // that succeeds.
        if (c.nestTls(inner)) echoLines(c);
      },
      serverContext(pki_.server));
  TlsClientConfig config;
  config.serverName = "localhost";
  config.caPem = pki_.ca.certPem;
  auto outer = connect(server, config);
  ASSERT_TRUE(outer.ok()) << errorText(outer);
  config.alpn = {"http/1.1"};
  // The outer stream becomes the transport of a second handshake using the same names and roots,
  // now also offering http/1.1.
  auto r = tlsClientHandshake(std::move(outer->stream), config, 10000);
  ASSERT_TRUE(r.ok()) << errorText(r);
  EXPECT_EQ(r->alpn, "http/1.1");
  EXPECT_EQ(roundTrip(*r->stream, "nested\n"), "echo nested\n");
  // 100000 bytes exceed the 16 KiB TLS record limit, so this line crosses many records on both
  // layers.
  std::string big(100000, 'b');
  EXPECT_EQ(roundTrip(*r->stream, big + "\n"), "echo " + big + "\n");
  r->stream->close();
  // The server stops before inner is freed, because its handler still uses inner.
  server.stop();
  SSL_CTX_free(inner);
}

// ---- client certificates ----

// Answers the common name of the client's certificate ("-" for none).
void tellPeerName(PeerConn& c) {
  std::string cn = c.peerCommonName();
  // "-" stands for no client certificate.
  c.write((cn.empty() ? "-" : cn) + "\n");
  c.drain();
}

TEST_F(TlsClientTest, PresentsTheSourcesCertificateWhenAsked) {
  testpeers::KeyCert client = testpeers::makeCert("client-one", "", &pki_.ca, false);
  TestServer server(tellPeerName, testpeers::requestClientCertificates(serverContext(pki_.server), pki_.ca, true));
  auto parsed = parseClientCertificate(client.certPem, client.keyPem);
  ASSERT_TRUE(parsed.ok()) << errorText(parsed);
  int asked = 0;
  TlsClientConfig config;
  config.serverName = "localhost";
  config.caPem = pki_.ca.certPem;
  // Counts the calls and returns the same parsed pair each time.
  config.clientCert = [&]() -> Result<std::shared_ptr<const ClientCertificate>> {
    ++asked;
    return *parsed;
  };
  // Two connections show that the source is asked on every handshake, not once per config.
  for (int i = 0; i < 2; ++i) {
    auto r = connect(server, config);
    ASSERT_TRUE(r.ok()) << errorText(r);
    std::string got;
    char buf[64];
    ssize_t n;
    while (got.find('\n') == std::string::npos && (n = countOf(r->stream->read(buf, sizeof buf))) > 0)
      got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(got, "client-one\n");
    r->stream->close();
  }
  // asked is 2 after the two connections above.
  EXPECT_EQ(asked, 2);  // once per handshake
  testpeers::freeKeyCert(client);
}

TEST_F(TlsClientTest, TheSourceIsAskedOnlyWhenTheServerRequestsACertificate) {
  TestServer server(echoLines, serverContext(pki_.server));
  int asked = 0;
  TlsClientConfig config;
  config.serverName = "localhost";
  config.caPem = pki_.ca.certPem;
  config.clientCert = [&]() -> Result<std::shared_ptr<const ClientCertificate>> {
    ++asked;
    // If the source were asked, this error would fail the handshake; asked staying 0 shows it was
    // not.
    return Error("not wanted");
  };
  auto r = connect(server, config);
  ASSERT_TRUE(r.ok()) << errorText(r);
  EXPECT_EQ(roundTrip(*r->stream, "hi\n"), "echo hi\n");
  EXPECT_EQ(asked, 0);
}

TEST_F(TlsClientTest, SourceFailuresAndNoCertificate) {
  // TLS 1.2, so that the server's refusal of a missing certificate comes
  // within the handshake.
  SSL_CTX* ctx = testpeers::requestClientCertificates(serverContext(pki_.server), pki_.ca, true);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  TestServer server(tellPeerName, ctx);
  TlsClientConfig config;
  config.serverName = "localhost";
  config.caPem = pki_.ca.certPem;
  config.clientCert = []() -> Result<std::shared_ptr<const ClientCertificate>> {
    return Error("open /etc/client.crt: no such file or directory");
  };
  auto r = connect(server, config);
  // The source's error text comes back unchanged as the handshake's error.
  EXPECT_EQ(errorText(r), "open /etc/client.crt: no such file or directory");

  // None: an empty certificate message, which this server refuses.
  config.clientCert = []() -> Result<std::shared_ptr<const ClientCertificate>> {
    // A null pointer means no certificate, so the client sends an empty certificate message.
    return std::shared_ptr<const ClientCertificate>();
  };
  r = connect(server, config);
  // Only the "remote error: tls:" prefix is checked, since the exact alert text comes from the
  // server.
  EXPECT_NE(errorText(r).find("remote error: tls:"), std::string::npos) << errorText(r);
}

// The source may leave errors on OpenSSL's queue of the handshake's task (a
// key parse does): they must not fail the handshake.
TEST_F(TlsClientTest, ErrorsTheSourceLeavesQueuedDoNotFailTheHandshake) {
  testpeers::KeyCert client = testpeers::makeCert("client-one", "", &pki_.ca, false);
  SSL_CTX* ctx = testpeers::requestClientCertificates(serverContext(pki_.server), pki_.ca, true);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  TestServer server(tellPeerName, ctx);
  TlsClientConfig config;
  config.serverName = "localhost";
  config.caPem = pki_.ca.certPem;
  config.clientCert = [&]() -> Result<std::shared_ptr<const ClientCertificate>> {
    auto parsed = parseClientCertificate(client.certPem, client.keyPem);
    // The parse has already succeeded; this pushes an extra error onto the queue that the
    // handshake must not treat as its own failure.
    ERR_raise(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
    return parsed;
  };
  auto r = connect(server, config);
  ASSERT_TRUE(r.ok()) << errorText(r);
  std::string got;
  char buf[64];
  ssize_t n;
  while (got.find('\n') == std::string::npos && (n = countOf(r->stream->read(buf, sizeof buf))) > 0)
    got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, "client-one\n");
  testpeers::freeKeyCert(client);
}

TEST(ClientCertificate, ParseLeavesNoQueuedErrors) {
  TestPki pki;
  // The queue is cleared first, so the peeks below see only what parsing leaves behind.
  ERR_clear_error();
  ASSERT_TRUE(parseClientCertificate(pki.server.certPem, pki.server.keyPem).ok());
  EXPECT_EQ(ERR_peek_error(), 0u);
  // A failing parse must also leave nothing on the queue.
  EXPECT_FALSE(parseClientCertificate(pki.server.certPem, "junk").ok());
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(ClientCertificate, ParseErrorsAndSameness) {
  TestPki pki;
  testpeers::KeyCert other = testpeers::makeCert("other", "", &pki.ca, false);
  EXPECT_EQ(errorText(parseClientCertificate("junk", pki.server.keyPem)),
            "tls: failed to find any PEM data in certificate input");
  EXPECT_EQ(errorText(parseClientCertificate(pki.server.certPem, "junk")),
            "tls: failed to find any PEM data in key input");
  EXPECT_EQ(errorText(parseClientCertificate(pki.server.certPem, other.keyPem)),
            "tls: private key does not match public key");

  auto a = parseClientCertificate(pki.server.certPem, pki.server.keyPem);
  // Text before the PEM block is skipped, so this parses the same as the bare certificate.
  auto b = parseClientCertificate("# a comment\n" + pki.server.certPem, pki.server.keyPem);
  auto c = parseClientCertificate(other.certPem, other.keyPem);
  auto chained = parseClientCertificate(pki.server.certPem + pki.ca.certPem, pki.server.keyPem);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok() && chained.ok());
  EXPECT_TRUE((*a)->sameAs(**b));  // the same DER and key, whatever the text around
  EXPECT_FALSE((*a)->sameAs(**c));
  // Adding the CA certificate as a chain makes the pair differ from the leaf alone.
  EXPECT_FALSE((*a)->sameAs(**chained));
  testpeers::freeKeyCert(other);
}

}  // namespace
}  // namespace brindlow::net

namespace brindlow::net {
namespace {

// Many handshakes at once presenting one parsed pair.
TEST(ClientCertificateStress, ConcurrentHandshakesShareOnePair) {
  TestPki pki;
  testpeers::KeyCert client = testpeers::makeCert("client-one", "", &pki.ca, false);
  TestServer server(tellPeerName, testpeers::requestClientCertificates(serverContext(pki.server), pki.ca, true));
  auto parsed = parseClientCertificate(client.certPem, client.keyPem);
  ASSERT_TRUE(parsed.ok());
  TlsClientConfig config;
  config.serverName = "localhost";
  config.caPem = pki.ca.certPem;
  auto pair = *parsed;
  // The pair is captured by value, so every concurrent handshake presents the same shared object.
  config.clientCert = [pair]() -> Result<std::shared_ptr<const ClientCertificate>> { return pair; };
  auto stress = testpeers::concurrentHandshakes(server.address(), config);
  // firstError is printed only when some handshake failed.
  EXPECT_EQ(stress.failures, 0) << stress.firstError;
  testpeers::freeKeyCert(client);
}

}  // namespace
}  // namespace brindlow::net
