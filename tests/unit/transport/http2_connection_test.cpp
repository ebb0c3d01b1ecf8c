/*
 * Exercises Http2Connection end to end, against a helper Node server and against scripted raw
 * peers that write HTTP/2 frames by hand. Each test opens a connection, usually through connectH2,
 * and sends OutboundRequest values built by request(). It then checks status, headers, trailers,
 * bodies or the exact error text, often reading server-side counters back through /stats or the
 * echo JSON. Request bodies come from PieceBody, which can block at a byte offset until open() so
 * a test can act while an upload is stalled, or from FailingBody and inline readers. Many tests
 * run exchanges concurrently on one connection from threads or std::async, then check that the
 * connection still takes requests and that activeStreams returns to zero.
 */
#include "platform/transport/http2_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/tls_client.h"
#include "unit/transport/http2_test_peers.h"

namespace brindlow::transport {
namespace {

using namespace testing;
using nlohmann::json;

// The byte the Node server puts at offset i of generated bodies.
uint8_t patternByte(uint64_t i) { return static_cast<uint8_t>((i * 31 + (i >> 13)) & 0xff); }

OutboundRequest request(const std::string& method, const std::string& path, const std::string& query = "") {
  OutboundRequest r;
  r.method = method;
  r.scheme = "http";
  r.host = "127.0.0.1";
  r.hostHeader = "api.example:6443";
  r.path = path;
  r.rawQuery = query;
  return r;
}

// The whole body, or the read error.
Result<std::string> readAll(ResponseBody& body, size_t piece = 32 * 1024) {
  // Reads `piece` bytes at a time until a read returns 0, which marks the end of the body. The
  // first read error is returned in place of the text, and whatever was gathered before it is
  // dropped.
  std::string out;
  std::vector<char> buf(piece);
  for (;;) {
    auto n = body.read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// Turns a failed exchange into std::runtime_error so callers can use the Response directly. Worker
// threads catch the exception and store e.what() in their own slot.
std::unique_ptr<Response> mustRoundTrip(Http2Connection& conn, const OutboundRequest& r) {
  auto res = conn.roundTrip(r);
  if (!res) throw std::runtime_error("roundTrip failed: " + std::string(res.error().message()));
  return std::move(res.value());
}

// One GET whose whole body is parsed as JSON, used for /echo and for the /stats counters the
// server keeps. It throws on a failed exchange or read, and json::parse throws on malformed text.
json getJson(Http2Connection& conn, const std::string& path, const std::string& query = "") {
  auto res = mustRoundTrip(conn, request("GET", path, query));
  auto body = readAll(*res->body);
  if (!body) throw std::runtime_error(body.error().message());
  return json::parse(body.value());
}

// Lower-case hex of the SHA-256 digest, compared with the bodySha256 the echo endpoint reports.
// Each of the 32 digest bytes gives two characters, high nibble first, so a byte 0xa7 becomes "a7"
// and the result is 64 characters long.
std::string sha256Hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// A request body handed out in uneven pieces; optionally stops after `gateAt`
// bytes until open() is called, as a local client holding back the rest.
class PieceBody : public http::BodyReader {
 public:
  // With the default gateAt of SIZE_MAX, pos_ can never reach the gate, so the whole body is
  // handed out without blocking.
  explicit PieceBody(std::string data, size_t gateAt = SIZE_MAX) : data_(std::move(data)), gateAt_(gateAt) {}
  // Once pos_ has reached gateAt_, the read blocks until open(), and open_ stays true from then
  // on, so later reads pass straight through. Piece sizes follow the position. At pos 0 the piece
  // is 1 byte and at pos 1 it is 1 + 7919 = 7920 bytes. A piece is always between 1 and 20000
  // bytes and never runs past len or the end of the data. When pos_ equals data_.size(), n is 0,
  // which tells the caller the body has ended.
  Result<size_t> read(void* buf, size_t len) override {
    // Every call is counted, including one that blocks at the gate and the final zero-length read.
    // The 417 test relies on this count staying 0 to prove the body was never touched.
    ++reads_;
    if (pos_ >= gateAt_) {
      std::unique_lock lock(mu_);
      // held_ is true only while a read is actually parked here. If open() already ran, the flag
      // stays false and the wait returns at once.
      held_ = !open_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      held_ = false;
    }
    size_t piece = 1 + (pos_ * 7919) % 20000;  // uneven sizes
    size_t n = std::min({len, piece, data_.size() - pos_});
    // Before the gate, the piece is also cut at gateAt_, so the read that crosses it stops exactly
    // there. With gateAt 1000, the first read returns 1 byte, the second returns 999 instead of
    // 7920, and the third blocks.
    if (pos_ < gateAt_) n = std::min(n, gateAt_ - pos_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Releases the gate for good, and notify_all wakes the parked read. Tests call this before
  // collecting the pending exchange; otherwise that exchange's read would never return.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits (at most 20 s) until a read waits at the gate; false if none did.
  bool heldBack() {
    // Both the gated read and open() notify this condition variable, so the predicate is rechecked
    // on each change of the gate state.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return held_; });
  }
  // A snapshot that does not wait. It is used after some other event to show the read is still
  // parked, meaning that event needed no more body bytes.
  bool stillHeldBack() {
    std::lock_guard lock(mu_);
    return held_;
  }
  int reads() const { return reads_.load(); }
  // Bytes handed out; read once no read runs.
  size_t position() const { return pos_; }

 private:
  std::string data_;
  // pos_ is written only by read() and is not guarded by mu_. mu_, cv_, open_ and held_ carry the
  // gate handshake between the reading thread and the test thread.
  size_t pos_ = 0;
  size_t gateAt_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool held_ = false;
  // Atomic because reads() is called from the test thread while the connection's thread may still
  // be reading.
  std::atomic<int> reads_{0};
};

// The first read fills up to 100 bytes with 'x', and every later read fails with a
// connection-reset message. The exchange is expected to hand that message to the caller unchanged.
class FailingBody : public http::BodyReader {
 public:
  Result<size_t> read(void* buf, size_t len) override {
    if (calls_++ == 0) {
      std::memset(buf, 'x', std::min<size_t>(len, 100));
      return std::min<size_t>(len, 100);
    }
    return Error("read tcp 127.0.0.1:1: connection reset by peer");
  }

 private:
  // Only the call made while calls_ is 0 succeeds.
  int calls_ = 0;
};

// Shares one NodeServer across all tests of the fixture: it is created before the first test of
// the suite and deleted after the last. Tests that need server flags (padding, a stream limit,
// TLS) or a server's first connection start their own NodeServer instead.
class Http2ConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new NodeServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static int port() { return server_->port(); }
  static NodeServer* server_;
};
NodeServer* Http2ConnectionTest::server_ = nullptr;

TEST_F(Http2ConnectionTest, SendsPseudoHeadersAndDropsConnectionSpecificFields) {
  auto conn = connectH2(port());
  auto r = request("GET", "/echo", "a=1&b=%2F");
  r.header.add("X-Custom", "one");
  r.header.add("X-Custom", "two");
  // Connection names X-Custom, yet x-custom is still expected to arrive as "one, two". Only the
  // fixed connection-specific names listed below are checked as dropped.
  r.header.add("Connection", "keep-alive, X-Custom");
  r.header.add("Keep-Alive", "timeout=5");
  r.header.add("Proxy-Connection", "keep-alive");
  r.header.add("Transfer-Encoding", "chunked");
  r.header.add("Upgrade", "websocket");
  // Of these Te values, only "trailers" is expected to reach the server.
  r.header.add("Te", "gzip, trailers");
  r.header.add("User-Agent", "probe/1");
  auto res = mustRoundTrip(*conn, r);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->protoMajor, 2);
  EXPECT_EQ(res->protoMinor, 0);
  // Answer names come canonicalised.
  ASSERT_NE(res->header.get("Content-Type"), nullptr);
  // Compares the stored spelling of the first field's name, not only a lookup, so the canonical
  // form itself is checked.
  EXPECT_EQ(res->header.fields()[0].first, "Content-Type");
  auto body = readAll(*res->body);
  ASSERT_TRUE(body.ok()) << body.error().message();
  // contentLength has to equal the number of bytes actually read from the body.
  EXPECT_EQ(res->contentLength, static_cast<int64_t>(body.value().size()));
  json echo = json::parse(body.value());
  EXPECT_EQ(echo["method"], "GET");
  // The query travels inside :path after a "?", with its percent escape "%2F" left as sent.
  EXPECT_EQ(echo["path"], "/echo?a=1&b=%2F");
  EXPECT_EQ(echo["authority"], "api.example:6443");
  EXPECT_EQ(echo["scheme"], "http");
  json h = echo["headers"];
  EXPECT_EQ(h["x-custom"], "one, two");
  EXPECT_EQ(h["te"], "trailers");
  EXPECT_EQ(h["user-agent"], "probe/1");
  // "host" is in the list because the authority is expected to travel only as the pseudo-header.
  for (const char* name : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "host"})
    EXPECT_FALSE(h.contains(name)) << name;
  // On the wire: pseudo-header fields first, every name in lower case.
  json raw = echo["rawHeaders"];
  ASSERT_TRUE(raw.is_array());
  EXPECT_EQ(raw[0], ":method");
  // rawHeaders alternates name and value, so names sit at even indices.
  for (size_t i = 0; i < raw.size(); i += 2) {
    std::string name = raw[i];
    for (char c : name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << name;
  }
}

TEST_F(Http2ConnectionTest, ConcurrentRequestsShareOneConnection) {
  auto conn = connectH2(port());
  constexpr int kThreads = 50;
  std::vector<std::thread> threads;
  std::vector<json> answers(kThreads);
  std::vector<std::string> errors(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    // Each thread owns its request and body, and answers and errors have one slot per index, so no
    // two threads write the same element.
    threads.emplace_back([&, i] {
      try {
        auto r = request("POST", "/echo");
        // A body of 1000 + i bytes lets each answer's bodyLength identify its thread, from 1000
        // for thread 0 to 1049 for thread 49.
        PieceBody body(std::string(1000 + i, static_cast<char>('a' + i % 26)));
        r.body = &body;
        // A contentLength of -1 means the length is not announced.
        r.contentLength = -1;
        auto res = mustRoundTrip(*conn, r);
        auto text = readAll(*res->body);
        if (!text) throw std::runtime_error(text.error().message());
        answers[i] = json::parse(text.value());
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<int> sessions, streams;
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_EQ(errors[i], "") << i;
    EXPECT_EQ(answers[i]["bodyLength"], 1000 + i);
    sessions.insert(answers[i]["session"].get<int>());
    streams.insert(answers[i]["streamId"].get<int>());
  }
  // A single session id shows all 50 exchanges used one connection, and 50 distinct stream ids
  // show no two exchanges shared a stream.
  EXPECT_EQ(sessions.size(), 1u);
  EXPECT_EQ(streams.size(), static_cast<size_t>(kThreads));
  // The reader retires a stream just after handing over its end.
  EXPECT_TRUE(eventually([&] { return conn->activeStreams() == 0; })) << conn->activeStreams();
  EXPECT_TRUE(conn->canTakeNewRequest());
}

TEST_F(Http2ConnectionTest, RequestBodiesArriveIntact) {
  std::string data;
  // 3 MiB plus 17 gives 3145745 bytes, not a multiple of any power-of-two piece size. The term i
  // >> 11 shifts the pattern every 2048 bytes, so a misplaced chunk changes the hash.
  for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i) data += static_cast<char>(i * 13 + (i >> 11));
  struct Case {
    const char* name;
    int64_t contentLength;
    std::string body;
  };
  // The cases cover an unannounced length, an announced length, and an empty body with no
  // announced length.
  const Case cases[] = {
      {"unknown length", -1, data},
      {"known length", static_cast<int64_t>(data.size()), data},
      {"empty, unknown length", -1, ""},
  };
  auto conn = connectH2(port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request("PUT", "/echo");
    PieceBody body(c.body);
    r.body = &body;
    r.contentLength = c.contentLength;
    auto res = mustRoundTrip(*conn, r);
    json echo = json::parse(readAll(*res->body).value());
    EXPECT_EQ(echo["bodyLength"], c.body.size());
    EXPECT_EQ(echo["bodySha256"], sha256Hex(c.body));
    // Only a positive announced length should reach the server as a content-length header. Both
    // unknown-length cases, including the empty one, expect none.
    if (c.contentLength > 0) {
      EXPECT_EQ(echo["headers"]["content-length"], std::to_string(c.contentLength));
    } else {
      EXPECT_FALSE(echo["headers"].contains("content-length"));
    }
  }
}

TEST_F(Http2ConnectionTest, RequestBodyStreamsBeforeItEnds) {
  auto conn = connectH2(port());
  std::string data(400 * 1024, 'z');
  // The gate sits after 100 KiB of the 400 KiB body.
  PieceBody body(data, 100 * 1024);
  auto r = request("POST", "/echo", "id=streamed");
  r.body = &body;
  r.contentLength = -1;
  // The exchange runs on another thread so this thread can poll /stats over the same connection
  // while the upload is stalled at the gate.
  auto pending = std::async(std::launch::async, [&] { return conn->roundTrip(r); });
  // The server sees the first part while the rest is still held back.
  bool seen = false;
  // At most 500 polls, 20 ms apart. The "streamed" key comes from the id in the upload's query.
  for (int i = 0; i < 500 && !seen; ++i) {
    json stats = getJson(*conn, "/stats");
    seen = stats["uploads"].contains("streamed") && stats["uploads"]["streamed"].get<int>() >= 100 * 1024;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // open() comes before the expectation and before get(), so even a failed poll lets the pending
  // exchange finish instead of hanging the test.
  body.open();
  EXPECT_TRUE(seen);
  auto res = pending.get();
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(json::parse(readAll(*res.value()->body).value())["bodyLength"], data.size());
}

TEST_F(Http2ConnectionTest, RequestBodyFailuresFailTheExchangeOnly) {
  auto conn = connectH2(port());
  {
    auto r = request("POST", "/echo");
    FailingBody body;
    r.body = &body;
    r.contentLength = -1;
    // The body's own read error becomes the exchange's error, with its text unchanged.
    auto res = conn->roundTrip(r);
    ASSERT_FALSE(res.ok());
    EXPECT_STREQ(res.error().message(), "read tcp 127.0.0.1:1: connection reset by peer");
  }
  {
    // A body shorter than its announced length.
    auto r = request("POST", "/echo");
    // "short" is 5 bytes against an announced 100, the two numbers the expected message names.
    PieceBody body("short");
    r.body = &body;
    r.contentLength = 100;
    auto res = conn->roundTrip(r);
    ASSERT_FALSE(res.ok());
    EXPECT_STREQ(res.error().message(), "http2: request body ended after 5 of 100 bytes");
  }
  // A plain GET on the same connection still works after both failed exchanges.
  EXPECT_EQ(getJson(*conn, "/echo")["method"], "GET");
}

TEST_F(Http2ConnectionTest, EarlyAnswerStopsTheRequestBody) {
  auto conn = connectH2(port());
  // Far more body than the server will ever take.
  class EndlessBody : public http::BodyReader {
   public:
    // This reader never ends, so only the connection giving up on the body can stop it.
    Result<size_t> read(void* buf, size_t len) override {
      std::memset(buf, 'e', len);
      total += len;
      return len;
    }
    size_t total = 0;
  } body;
  auto r = request("POST", "/early");
  r.body = &body;
  r.contentLength = -1;
  auto res = mustRoundTrip(*conn, r);
  // /early answers 413 "too large" while the body is still being sent.
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(readAll(*res->body).value(), "too large");
  // The body's pump is done with the body once the answer is dropped.
  res.reset();
  // 64 << 20 is 64 MiB. Staying under this bound shows the pump stopped instead of draining the
  // endless body.
  EXPECT_LT(body.total, size_t{64} << 20);
  EXPECT_EQ(getJson(*conn, "/echo")["method"], "GET");
}

// The body waits on a local client that holds back its rest: interim
// answers that come meanwhile reach the client at once, not with its next
// bytes.
TEST_F(Http2ConnectionTest, InterimAnswersArriveWhileTheBodyIsHeldBack) {
  auto conn = connectH2(port());
  std::string data(200 * 1024, 'h');
  // The gate sits after the first 1000 of 200 KiB, and the length is announced.
  PieceBody body(data, 1000);
  auto r = request("POST", "/hints");
  r.body = &body;
  r.contentLength = static_cast<int64_t>(data.size());
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<std::string> interims;
  // onInterim runs on the connection's side while roundTrip is pending, so the list is guarded by
  // mu and signalled through arrived.
  r.onInterim = [&](int status, const http::Header& h) {
    std::lock_guard lock(mu);
    interims.push_back(std::to_string(status) + " " + h.value("Link"));
    arrived.notify_all();
  };
  auto pending = std::async(std::launch::async, [&] { return conn->roundTrip(r); });
  // Waits until the upload is parked at the gate before expecting any interim answers.
  EXPECT_TRUE(body.heldBack());
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(arrived.wait_for(lock, std::chrono::seconds(20), [&] { return interims.size() == 2; }));
    // The 100 carries no Link header, so it prints as "100 " with a trailing space.
    EXPECT_EQ(interims, (std::vector<std::string>{"100 ", "103 </style.css>; rel=preload"}));
  }
  // Still parked, so both interims were delivered without any further body bytes.
  EXPECT_TRUE(body.stillHeldBack());
  body.open();
  auto res = pending.get();
  ASSERT_TRUE(res.ok()) << res.error().message();
  json echo = json::parse(readAll(*res.value()->body).value());
  EXPECT_EQ(echo["bodyLength"], data.size());
  EXPECT_EQ(echo["bodySha256"], sha256Hex(data));
}

// A final answer that comes while the body is held back is handed over at
// once; the body goes no further, and the connection carries on.
TEST_F(Http2ConnectionTest, EarlyAnswerArrivesWhileTheBodyIsHeldBack) {
  auto conn = connectH2(port());
  // Another exchange open on the same connection the whole time.
  auto other = mustRoundTrip(*conn, request("GET", "/slow"));
  char first[6];
  ASSERT_EQ(other->body->read(first, sizeof first).value(), 6u);

  // All of it held back, so that the server answers before any arrives.
  std::string data(4 << 20, 'e');
  PieceBody body(data, 0);
  auto r = request("POST", "/early");
  r.body = &body;
  r.contentLength = static_cast<int64_t>(data.size());
  auto pending = std::async(std::launch::async, [&] { return conn->roundTrip(r); });
  EXPECT_TRUE(body.heldBack());
  // roundTrip must return within 20 s while not one body byte has been handed out.
  bool answered = pending.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the answer waited for the rest of the body";
  EXPECT_TRUE(body.stillHeldBack());
  body.open();
  auto res = pending.get();
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res.value()->status, 413);
  EXPECT_EQ(readAll(*res.value()->body).value(), "too large");
  res.value().reset();
  // Far less than the whole body was read: what the queue and the window
  // take after the gate opened, no more.
  EXPECT_LT(body.position(), data.size() / 2);
  EXPECT_TRUE(conn->canTakeNewRequest());
  EXPECT_EQ(getJson(*conn, "/echo")["method"], "GET");
  // The /slow response is released only at the end, so the other stream stayed open across every
  // step above.
  other.reset();
}

TEST_F(Http2ConnectionTest, LargeAnswerWithSlowReaderHoldsUpOnlyItsStream) {
  auto conn = connectH2(port());
  constexpr size_t kBig = 8 * 1024 * 1024;
  // Nobody reads this one for now: its stream window fills and it stops.
  auto stalled = mustRoundTrip(*conn, request("GET", "/big", "size=" + std::to_string(2 * kBig)));
  // Meanwhile another answer on the same connection goes through whole.
  auto other = mustRoundTrip(*conn, request("GET", "/big", "size=" + std::to_string(kBig)));
  EXPECT_EQ(other->contentLength, static_cast<int64_t>(kBig));
  auto otherBody = readAll(*other->body);
  ASSERT_TRUE(otherBody.ok()) << otherBody.error().message();
  ASSERT_EQ(otherBody.value().size(), kBig);

  // Now the stalled one, read slowly in small pieces, arrives intact.
  std::vector<char> buf(7000);
  uint64_t offset = 0;
  size_t reads = 0;
  for (;;) {
    auto got = stalled->body->read(buf.data(), buf.size());
    ASSERT_TRUE(got.ok()) << got.error().message();
    ssize_t n = static_cast<ssize_t>(*got);
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i)
      ASSERT_EQ(static_cast<uint8_t>(buf[i]), patternByte(offset + i)) << "offset " << offset + i;
    offset += static_cast<uint64_t>(n);
    // A 2 ms pause every 64 reads keeps this reader slower than the server.
    if (++reads % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(offset, 2 * kBig);
  // The other body is checked at every 4099th byte instead of in full.
  for (size_t i = 0; i < kBig; i += 4099)
    ASSERT_EQ(static_cast<uint8_t>(otherBody.value()[i]), patternByte(i)) << i;
}

TEST_F(Http2ConnectionTest, DroppedAnswersGiveBackTheConnectionWindow) {
  auto conn = connectH2(port());
  // Each dropped answer may have filled its whole stream window before the
  // reset reached the server; more of them than the connection window holds
  // (1 MiB stream windows, a 16 MiB connection window).
  for (int i = 0; i < 20; ++i) {
    // Asks for 32 MiB and takes only 100 bytes. The response goes out of scope at the end of each
    // iteration, so each stream is dropped with its window likely full. Twenty of them at 1 MiB
    // each make 20 MiB, more than the 16 MiB connection window.
    auto res = mustRoundTrip(*conn, request("GET", "/big", "size=" + std::to_string(32 << 20)));
    char buf[100];
    auto n = res->body->read(buf, sizeof buf);
    ASSERT_TRUE(n.ok() && *n > 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // let the window fill
  }
  // This 24 MiB answer can only finish if the data of the dropped streams was credited back to the
  // connection window.
  auto res = mustRoundTrip(*conn, request("GET", "/big", "size=" + std::to_string(24 << 20)));
  auto body = readAll(*res->body);
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(body.value().size(), size_t{24} << 20);
  // The reader retires a stream just after handing over its end.
  EXPECT_TRUE(eventually([&] { return conn->activeStreams() == 0; })) << conn->activeStreams();
}

TEST_F(Http2ConnectionTest, PaddedFramesDoNotShrinkTheWindows) {
  // Tiny frames, each padded as much as allowed: the padding of one answer is
  // more than a stream window and that of both more than the connection
  // window, so it must be handed back too or the answers stall.
  NodeServer padded({"--padding"});
  auto conn = connectH2(padded.port());
  // 640 << 10 is 655360 bytes. With chunk=16 that is 40960 pieces of 16 bytes, each in its own
  // padded frame.
  constexpr size_t kSize = 640 << 10;
  // Two answers in a row on one connection, because only their combined padding is meant to exceed
  // the connection window.
  for (int i = 0; i < 2; ++i) {
    auto res = mustRoundTrip(*conn, request("GET", "/big", "chunk=16&tick=1&size=" + std::to_string(kSize)));
    auto body = readAll(*res->body);
    ASSERT_TRUE(body.ok()) << body.error().message();
    ASSERT_EQ(body.value().size(), kSize);
    EXPECT_EQ(static_cast<uint8_t>(body.value()[kSize - 1]), patternByte(kSize - 1));
  }
}

TEST_F(Http2ConnectionTest, TrailersAfterTheBody) {
  auto conn = connectH2(port());
  auto res = mustRoundTrip(*conn, request("GET", "/trailers"));
  // The head only announces the trailer field through "Trailer". The field itself must not appear
  // among the headers.
  EXPECT_EQ(res->header.value("Trailer"), "x-checksum");
  EXPECT_FALSE(res->header.has("X-Checksum"));
  auto body = readAll(*res->body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body.value(), "body with trailers");
  // The trailer is read only after readAll has taken the body to its end.
  EXPECT_EQ(res->body->trailer().value("X-Checksum"), "abc123");
  EXPECT_EQ(res->body->trailer().value("X-Extra"), "late");
  // Trailer names are stored in canonical form, like header names.
  EXPECT_EQ(res->body->trailer().fields()[0].first, "X-Checksum");
}

TEST_F(Http2ConnectionTest, InterimAnswersComeBeforeTheFinalOne) {
  auto conn = connectH2(port());
  std::vector<std::string> events;
  auto r = request("GET", "/interim");
  // No lock is needed here: the final status is pushed only after roundTrip returns, so the
  // expected order shows the interim was delivered first.
  r.onInterim = [&](int status, const http::Header& h) {
    events.push_back(std::to_string(status) + " " + h.value("Link"));
  };
  auto res = mustRoundTrip(*conn, r);
  events.push_back(std::to_string(res->status));
  EXPECT_EQ(events, (std::vector<std::string>{"103 </style.css>; rel=preload", "200"}));
  EXPECT_EQ(readAll(*res->body).value(), "final");
}

// As over HTTP/1.1: ten interim answers are taken, an eleventh fails the
// exchange (and only its stream).
TEST_F(Http2ConnectionTest, InterimAnswersAreCappedAtTen) {
  auto conn = connectH2(port());
  int seen = 0;
  // count=10 sits exactly at the cap, so the exchange succeeds.
  auto r = request("GET", "/interims", "count=10");
  r.onInterim = [&](int, const http::Header&) { ++seen; };
  auto res = mustRoundTrip(*conn, r);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(seen, 10);
  EXPECT_EQ(readAll(*res->body).value(), "final");

  seen = 0;
  // The same request is reused, now asking for one interim more than the cap.
  r.rawQuery = "count=11";
  auto refused = conn->roundTrip(r);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(std::string(refused.error().message()), "net/http: too many 1xx informational responses");
  // Up to 10 interims may reach the callback before the eleventh fails the exchange.
  EXPECT_LE(seen, 10);
  // Only that stream failed. The connection still takes requests, and the GET below proves it.
  EXPECT_TRUE(conn->canTakeNewRequest());
  EXPECT_EQ(getJson(*conn, "/echo")["method"], "GET");
}

// A body whose request says "Expect: 100-continue" waits for the server's
// interim 100 when the connection is set to wait; otherwise it goes at once.
TEST_F(Http2ConnectionTest, ExpectContinueHoldsTheBodyUntilTheInterim100) {
  struct Case {
    const char* name;
    bool expect;
    int waitMs;
    bool bodyFirst;  // the whole body reaches the server before its 100
  };
  const Case cases[] = {
      {"waits for the 100", true, 60000, false},
      {"without Expect the body goes at once", false, 60000, true},
      {"no wait set, the body goes at once", true, 0, true},
  };
  // 100 KiB plus 3 gives 102403 bytes, announced as the content length.
  std::string data(100 * 1024 + 3, 'c');
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own connection, because the wait for the 100 is a connection setting.
    Http2Settings settings;
    settings.expectContinueWaitMs = c.waitMs;
    auto conn = connectH2(port(), settings);
    // The id ties this upload to the server's "awaiting" list and its "uploads" counter in /stats.
    std::string id = "continue-" + std::to_string(++n);
    PieceBody body(data);
    auto r = request("PUT", "/await-continue", "id=" + id);
    // Only the first and third cases send Expect.
    if (c.expect) r.header.add("Expect", "100-continue");
    r.body = &body;
    r.contentLength = static_cast<int64_t>(data.size());
    std::mutex mu;
    std::vector<int> interims;
    r.onInterim = [&](int status, const http::Header&) {
      std::lock_guard lock(mu);
      interims.push_back(status);
    };
    auto pending = std::async(std::launch::async, [&] { return conn->roundTrip(r); });
    // The server holds the stream (and, where it goes first, the whole body)
    // before it is asked for its 100.
    EXPECT_TRUE(eventually([&] {
      json stats = getJson(*conn, "/stats");
      bool held = false;
      for (const auto& a : stats["awaiting"]) held = held || a == id;
      return held && (!c.bodyFirst || (stats["uploads"].contains(id) && stats["uploads"][id] == data.size()));
    }));
    // Sent over the same connection, this tells the server to release its 100 for this id.
    getJson(*conn, "/send-continue", "to=" + id);
    auto res = pending.get();
    ASSERT_TRUE(res.ok()) << res.error().message();
    json echo = json::parse(readAll(*res.value()->body).value());
    EXPECT_EQ(echo["bodyLength"], data.size());
    // beforeContinue is how many body bytes the server had before it sent its 100: all of them
    // when the body went at once, none when it waited.
    EXPECT_EQ(echo["beforeContinue"], c.bodyFirst ? data.size() : 0u);
    std::lock_guard lock(mu);
    // Every case gets exactly one interim, the 100.
    EXPECT_EQ(interims, std::vector<int>{100});
  }
}

// A final answer before any 100 means the body is not wanted: it is never
// read. A server that stays silent gets the body once the wait is over.
TEST_F(Http2ConnectionTest, ExpectContinueWaitEndsWithAFinalAnswerOrItsTime) {
  std::string data(100 * 1024, 'x');
  {
    Http2Settings settings;
    // A 60 s wait, long enough that only the 417 can end it.
    settings.expectContinueWaitMs = 60000;
    auto conn = connectH2(port(), settings);
    PieceBody body(data);
    auto r = request("PUT", "/status", "code=417");
    r.header.add("Expect", "100-continue");
    r.body = &body;
    r.contentLength = static_cast<int64_t>(data.size());
    auto res = mustRoundTrip(*conn, r);
    EXPECT_EQ(res->status, 417);
    EXPECT_EQ(readAll(*res->body).value(), "");
    res.reset();
    // A read count of 0 means the body was never asked for, not even once.
    EXPECT_EQ(body.reads(), 0);
    EXPECT_EQ(getJson(*conn, "/echo")["method"], "GET");
  }
  {
    Http2Settings settings;
    // With a 50 ms wait the body goes once the wait runs out. The Expect header is still
    // forwarded, as the last check shows.
    settings.expectContinueWaitMs = 50;
    auto conn = connectH2(port(), settings);
    PieceBody body(data);
    auto r = request("PUT", "/echo");
    r.header.add("Expect", "100-continue");
    r.body = &body;
    r.contentLength = static_cast<int64_t>(data.size());
    auto res = mustRoundTrip(*conn, r);
    json echo = json::parse(readAll(*res->body).value());
    EXPECT_EQ(echo["bodyLength"], data.size());
    EXPECT_EQ(echo["headers"]["expect"], "100-continue");
  }
}

// A stream refused unprocessed says so, for a replayable request only.
TEST_F(Http2ConnectionTest, RefusedStreamsTellWhetherTheyMayGoAgain) {
  struct Case {
    const char* path;
    const char* method;
    std::vector<std::pair<std::string, std::string>> header;
    bool retryable;
    std::string error;
  };
  // A POST counts as replayable only with an Idempotency-Key. An INTERNAL_ERROR reset never does,
  // even for a GET.
  std::vector<Case> cases = {
      {"/refused", "GET", {}, true, "http2: server reset stream 1: REFUSED_STREAM"},
      {"/refused", "POST", {}, false, "http2: server reset stream 1: REFUSED_STREAM"},
      {"/refused", "POST", {{"Idempotency-Key", "k1"}}, true, "http2: server reset stream 1: REFUSED_STREAM"},
      {"/goaway-unprocessed", "GET", {}, true, "http2: server sent GOAWAY (last stream 1, NO_ERROR): \"restart\""},
      {"/rst", "GET", {}, false, "http2: server reset stream 1: INTERNAL_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // A fresh server for each case, so every case starts on that server's first connection, and
    // the stream numbers in the messages follow from that.
    NodeServer server;  // each case on the server's first connection
    auto conn = connectH2(server.port());
    // The echo takes stream 1. The GOAWAY then names 1 as its last stream, which leaves this
    // request unprocessed.
    if (std::string(c.path) == "/goaway-unprocessed") getJson(*conn, "/echo");  // stream 1
    auto r = request(c.method, c.path);
    for (auto& [n, v] : c.header) r.header.add(n, v);
    // The flag starts as the opposite of the expected value, so the check below proves exchange
    // wrote it.
    bool retryable = !c.retryable;
    auto res = conn->exchange(r, &retryable);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(std::string(res.error().message()), c.error);
    EXPECT_EQ(retryable, c.retryable);
  }
}

TEST_F(Http2ConnectionTest, GzipAddedAndUndoneOnlyWhenTheClientChoseNothing) {
  const std::string plain = [] {
    std::string s;
    for (int i = 0; i < 5000; ++i) s += "compressible text ";
    return s;
  }();
  struct Case {
    const char* name;
    bool requestGzip;
    std::string method;
    std::vector<std::pair<std::string, std::string>> header;
    std::string seen;  // Accept-Encoding the server got
    bool undone;
  };
  // "(none)" is what the server reports when no Accept-Encoding arrived. Gzip is added and undone
  // only in the first case.
  const Case cases[] = {
      {"client chose nothing", true, "GET", {}, "gzip", true},
      {"client asked for gzip", true, "GET", {{"Accept-Encoding", "gzip"}}, "gzip", false},
      {"client asked for identity", true, "GET", {{"Accept-Encoding", "identity"}}, "identity", false},
      {"range request", true, "GET", {{"Range", "bytes=0-10"}}, "(none)", false},
      {"HEAD", true, "HEAD", {}, "(none)", false},
      {"compression off", false, "GET", {}, "(none)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Http2Settings settings;
    // requestGzip turns the transport's own Accept-Encoding on or off for the whole connection.
    settings.requestGzip = c.requestGzip;
    auto conn = connectH2(port(), settings);
    auto r = request(c.method, "/gzip");
    for (auto& [n, v] : c.header) r.header.add(n, v);
    auto res = mustRoundTrip(*conn, r);
    EXPECT_EQ(res->header.value("X-Seen-Accept-Encoding"), c.seen);
    // uncompressed is true only when the transport added gzip itself and decoded the answer.
    EXPECT_EQ(res->uncompressed, c.undone);
    auto body = readAll(*res->body);
    ASSERT_TRUE(body.ok()) << body.error().message();
    // A decoded answer loses Content-Encoding and Content-Length, and its length becomes -1
    // because the decoded size is not known in advance.
    if (c.undone) {
      EXPECT_FALSE(res->header.has("Content-Encoding"));
      EXPECT_FALSE(res->header.has("Content-Length"));
      EXPECT_EQ(res->contentLength, -1);
      EXPECT_EQ(body.value(), plain);
    } else {
      EXPECT_EQ(res->header.value("Content-Encoding"), "gzip");
      EXPECT_TRUE(res->header.has("Content-Length"));
      // A HEAD answer has no body, so the byte checks are skipped.
      if (c.method != "HEAD") {
        EXPECT_EQ(res->contentLength, static_cast<int64_t>(body.value().size()));
        EXPECT_NE(body.value(), plain);
        // "\x1f\x8b" is the gzip magic number, showing the body was passed through still
        // compressed.
        EXPECT_EQ(body.value().substr(0, 2), "\x1f\x8b");
      }
    }
  }
}

TEST_F(Http2ConnectionTest, ServerResetOfOneStreamLeavesTheOthersWorking) {
  auto conn = connectH2(port());
  // /slow stays open to show that neither reset below touches it.
  auto slow = mustRoundTrip(*conn, request("GET", "/slow"));
  {
    // /rst resets the stream before any head arrives, so roundTrip itself fails.
    auto res = conn->roundTrip(request("GET", "/rst"));
    ASSERT_FALSE(res.ok());
    EXPECT_NE(std::string(res.error().message()).find("reset stream"), std::string::npos) << res.error().message();
    EXPECT_NE(std::string(res.error().message()).find("INTERNAL_ERROR"), std::string::npos);
  }
  {
    // /rst-mid sends a 200 head first, so the reset only surfaces as a body read error.
    auto res = mustRoundTrip(*conn, request("GET", "/rst-mid"));
    EXPECT_EQ(res->status, 200);
    auto body = readAll(*res->body);
    ASSERT_FALSE(body.ok());
    EXPECT_NE(std::string(body.error().message()).find("INTERNAL_ERROR"), std::string::npos)
        << body.error().message();
  }
  EXPECT_TRUE(conn->canTakeNewRequest());
  EXPECT_EQ(getJson(*conn, "/echo")["method"], "GET");
  char buf[64];
  auto first = slow->body->read(buf, sizeof buf);
  EXPECT_TRUE(first.ok() && *first == 6u);  // "first\n" still arrives
}

TEST_F(Http2ConnectionTest, GracefulGoawayLetsTheStreamFinishAndRefusesNewOnes) {
  auto conn = connectH2(port());
  auto res = mustRoundTrip(*conn, request("GET", "/goaway", "graceful=1"));
  EXPECT_EQ(readAll(*res->body).value(), "bye");
  // Polls up to 500 times, 10 ms apart, until the GOAWAY has been taken in.
  for (int i = 0; i < 500 && conn->canTakeNewRequest(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(conn->canTakeNewRequest());
  auto next = conn->roundTrip(request("GET", "/echo"));
  ASSERT_FALSE(next.ok());
  // The refusal wraps the GOAWAY's own text, debug data included.
  EXPECT_EQ(std::string(next.error().message()),
            "http2: connection not usable for new requests: "
            "http2: server sent GOAWAY (last stream 1, NO_ERROR): \"going away\"");
}

TEST(Http2Goaway, FailsStreamsTheServerDidNotTake) {
  // Streams 1 and 3 are open; GOAWAY says only 1 was taken, and 1 is answered.
  RawPeer peer([](net::ServerConn& c) {
    // An empty SETTINGS frame, then the peer waits for the client's first two HEADERS frames, on
    // streams 1 and 3.
    send(c, frame(kSettings, 0, 0, ""));
    ClientFrames frames(c);
    frames.until(kHeaders);
    frames.until(kHeaders);
    // Last stream 1 with error code 0, which the client prints as NO_ERROR.
    send(c, goawayFrame(1, 0, "maintenance"));
    // Stream 1 is answered with END_STREAM only after the GOAWAY, so its exchange has to survive
    // the GOAWAY.
    send(c, frame(kHeaders, kEndHeaders | kEndStream, 1, hpack(200)));
    drain(c);
  });
  auto conn = connectH2(peer.port());
  auto first = std::async(std::launch::async, [&] { return conn->roundTrip(request("GET", "/first")); });
  // The second request starts only once the first holds a stream, so the two get ids 1 and 3 in
  // that order.
  ASSERT_TRUE(eventually([&] { return conn->activeStreams() >= 1; }));
  auto second = std::async(std::launch::async, [&] { return conn->roundTrip(request("GET", "/second")); });
  auto one = first.get();
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_EQ(one.value()->status, 200);
  auto three = second.get();
  ASSERT_FALSE(three.ok());
  EXPECT_EQ(std::string(three.error().message()), "http2: server sent GOAWAY (last stream 1, NO_ERROR): \"maintenance\"");
  EXPECT_FALSE(conn->canTakeNewRequest());
  auto next = conn->roundTrip(request("GET", "/third"));
  ASSERT_FALSE(next.ok());
  EXPECT_NE(std::string(next.error().message()).find("not usable"), std::string::npos) << next.error().message();
}

TEST_F(Http2ConnectionTest, CancellationResetsOnlyItsStream) {
  auto conn = connectH2(port());
  {
    // Cancelled while the body is being read.
    Cancellation cancel;
    auto r = request("GET", "/slow", "id=cancel-body");
    r.cancel = &cancel;
    auto res = mustRoundTrip(*conn, r);
    char buf[64];
    auto first = res->body->read(buf, sizeof buf);
    ASSERT_TRUE(first.ok() && *first == 6u);
    // Cancels 50 ms later, while the second read is waiting on the body of /slow.
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cancel.cancel();
    });
    auto n = res->body->read(buf, sizeof buf);
    ASSERT_FALSE(n.ok());
    EXPECT_STREQ(n.error().message(), "net/http: request canceled");
    canceller.join();
  }
  {
    // Cancelled while waiting for the head.
    Cancellation cancel;
    auto r = request("GET", "/hang", "id=cancel-head");
    r.cancel = &cancel;
    // The same for an exchange still waiting for the head of /hang.
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cancel.cancel();
    });
    auto res = conn->roundTrip(r);
    canceller.join();
    ASSERT_FALSE(res.ok());
    EXPECT_STREQ(res.error().message(), "net/http: request canceled");
  }
  {
    Cancellation cancel;
    // Already cancelled before roundTrip is called. The error text is the same as in the other two
    // cases.
    cancel.cancel();
    auto r = request("GET", "/echo");
    r.cancel = &cancel;
    auto res = conn->roundTrip(r);
    ASSERT_FALSE(res.ok());
    EXPECT_STREQ(res.error().message(), "net/http: request canceled");
  }
  // The server saw RST_STREAM CANCEL (8) on both; the connection carries on.
  json ends;
  // Polls /stats up to 200 times, 10 ms apart, until both ids show reset code 8. The id-less third
  // exchange is not checked.
  for (int i = 0; i < 200; ++i) {
    ends = getJson(*conn, "/stats")["streamEnds"];
    if (ends["cancel-body"] == 8 && ends["cancel-head"] == 8) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ends["cancel-body"], 8);
  EXPECT_EQ(ends["cancel-head"], 8);
  EXPECT_TRUE(conn->canTakeNewRequest());
  // The reader retires a stream just after handing over its end.
  EXPECT_TRUE(eventually([&] { return conn->activeStreams() == 0; })) << conn->activeStreams();
}

TEST_F(Http2ConnectionTest, DroppingABodyEarlyResetsItsStream) {
  auto conn = connectH2(port());
  {
    // The response goes out of scope at once, with its body unread.
    auto res = mustRoundTrip(*conn, request("GET", "/slow", "id=dropped"));
  }
  json ends;
  for (int i = 0; i < 200; ++i) {
    ends = getJson(*conn, "/stats")["streamEnds"];
    if (ends["dropped"] == 8) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ends["dropped"], 8);
  // The reader retires a stream just after handing over its end.
  EXPECT_TRUE(eventually([&] { return conn->activeStreams() == 0; })) << conn->activeStreams();
}

TEST_F(Http2ConnectionTest, AnswerWithoutBody) {
  auto conn = connectH2(port());
  auto res = mustRoundTrip(*conn, request("GET", "/status", "code=204"));
  EXPECT_EQ(res->status, 204);
  // A 204 gives a contentLength of 0, an empty body and no trailer fields.
  EXPECT_EQ(res->contentLength, 0);
  EXPECT_EQ(readAll(*res->body).value(), "");
  EXPECT_TRUE(res->body->trailer().empty());
}

TEST_F(Http2ConnectionTest, StreamLimitOfTheServerMakesNewExchangesWait) {
  // A server that allows only 2 concurrent streams.
  NodeServer limited({"--max-streams", "2"});
  auto conn = connectH2(limited.port());
  // A first exchange ensures the server's SETTINGS, with the limit, have been processed before the
  // limit is checked.
  getJson(*conn, "/echo");  // the server's SETTINGS are in
  EXPECT_FALSE(conn->atStreamLimit());
  auto a = mustRoundTrip(*conn, request("GET", "/slow"));
  auto b = mustRoundTrip(*conn, request("GET", "/slow"));
  EXPECT_TRUE(conn->atStreamLimit());
  // At the limit, canTakeNewRequest stays true: new exchanges wait for a stream instead of
  // failing.
  EXPECT_TRUE(conn->canTakeNewRequest());
  // A queued exchange can be cancelled before it ever reaches the server.
  Cancellation cancel;
  auto queued = request("GET", "/echo");
  queued.cancel = &cancel;
  auto cancelled = std::async(std::launch::async, [&] { return conn->roundTrip(queued); });
  // activeStreams counts the queued exchange too, so it reaches 3 while the server allows only 2.
  ASSERT_TRUE(eventually([&] { return conn->activeStreams() >= 3; }));
  cancel.cancel();
  auto gone = cancelled.get();
  ASSERT_FALSE(gone.ok());
  EXPECT_STREQ(gone.error().message(), "net/http: request canceled");

  auto third = std::async(std::launch::async, [&] { return conn->roundTrip(request("GET", "/echo")); });
  // Still pending after 200 ms, because both streams are taken.
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Releasing the first /slow response frees its stream for the queued exchange.
  a.reset();  // frees a stream
  auto res = third.get();
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res.value()->status, 200);
  b.reset();
  res.value().reset();
  EXPECT_EQ(getJson(*conn, "/echo")["method"], "GET");
  EXPECT_TRUE(conn->canTakeNewRequest());
  // The reader retires a stream just after handing over its end.
  EXPECT_TRUE(eventually([&] { return conn->activeStreams() == 0; })) << conn->activeStreams();
}

TEST_F(Http2ConnectionTest, CloseFailsExchangesInFlight) {
  auto conn = connectH2(port());
  auto slow = mustRoundTrip(*conn, request("GET", "/slow"));
  auto hanging = std::async(std::launch::async, [&] { return conn->roundTrip(request("GET", "/hang")); });
  // Both exchanges must be open before close() so that each one sees it.
  ASSERT_TRUE(eventually([&] { return conn->activeStreams() >= 2; }));
  conn->close();
  auto res = hanging.get();
  ASSERT_FALSE(res.ok());
  EXPECT_STREQ(res.error().message(), "http2: client connection closed");
  char buf[64];
  auto first = slow->body->read(buf, sizeof buf);
  // The 6 bytes already received are still handed out. The next read then fails with the close
  // error.
  ASSERT_TRUE(first.ok() && *first == 6u);
  auto next = slow->body->read(buf, sizeof buf);
  ASSERT_FALSE(next.ok());
  EXPECT_STREQ(next.error().message(), "http2: client connection closed");
  EXPECT_FALSE(conn->canTakeNewRequest());
}

TEST_F(Http2ConnectionTest, DestroyingTheConnectionLetsExchangesFinish) {
  auto conn = connectH2(port());
  auto res = mustRoundTrip(*conn, request("GET", "/big", "size=3000000"));
  // The last handle to the connection is dropped while a 3000000-byte answer is still coming in.
  // Its body must still arrive whole.
  conn.reset();
  auto body = readAll(*res->body);
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(body.value().size(), 3000000u);
}

// The health check's PINGs go out after each quiet spell, and answered ones
// keep the connection. The peer counts them, so the test cannot pass without.
TEST(Http2HealthCheck, AnsweredPingsKeepTheConnection) {
  // Counted on the peer's thread and read by the test thread, hence atomic.
  std::atomic<int> pings{0};
  RawPeer peer([&pings](net::ServerConn& c) {
    send(c, frame(kSettings, 0, 0, ""));
    std::string buf;
    // Skips the 24-byte client preface. Every frame after it, including the client's SETTINGS, is
    // parsed.
    size_t pos = 24;  // the client preface
    char tmp[16384];
    for (;;) {
      // Handles each complete frame in buf. The 9-byte header holds a 24-bit length, the type at
      // byte 3 and the flags at byte 4, and a partial frame waits for more input.
      while (buf.size() >= pos + 9) {
        auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(buf[pos + i])); };
        size_t len = (u(0) << 16) | (u(1) << 8) | u(2);
        if (buf.size() < pos + 9 + len) break;
        // A PING without the ACK flag 0x1 gets an ACK carrying the same payload. Acknowledgements
        // are skipped.
        if (u(3) == kPing && !(u(4) & 0x1)) {
          send(c, frame(kPing, 0x1, 0, buf.substr(pos + 9, len)));  // ACK, same payload
          ++pings;
        }
        // buf is never trimmed: pos just moves past each frame.
        pos += 9 + len;
      }
      auto n = c.read(tmp, sizeof tmp);
      // EOF or a read error ends the script.
      if (!n || *n == 0) return;
      buf.append(tmp, *n);
    }
  });
  Http2Settings settings;
  // One second of silence and a one second wait for the ACK, so about one PING per quiet second.
  settings.readIdleTimeoutSeconds = 1;
  settings.pingTimeoutSeconds = 1;
  auto conn = connectH2(peer.port(), settings);
  // Three idle periods, each ended by an answered PING.
  ASSERT_TRUE(eventually([&] { return pings.load() >= 3; }, 20000)) << pings.load() << " PINGs";
  EXPECT_TRUE(conn->canTakeNewRequest());
  conn->close();
}

// A certificate for 127.0.0.1, made for this run.
class TempCert {
 public:
  TempCert() {
    // mkdtemp replaces the XXXXXX with a unique name and creates the directory.
    char tmpl[] = "/tmp/brindlow-h2-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=test"
                      " -addext subjectAltName=IP:127.0.0.1 -keyout " + key() + " -out " + cert() + " 2>/dev/null";
    // Throws if the command fails, so a test never runs with a missing certificate.
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
  }
  // Removes the whole directory, key and certificate included.
  ~TempCert() { std::system(("rm -rf " + dir_).c_str()); }
  std::string cert() const { return dir_ + "/cert.pem"; }
  std::string key() const { return dir_ + "/key.pem"; }
  // Returns the certificate's PEM text, used as the client's only trusted root.
  std::string certPem() const {
    std::ifstream in(cert());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string dir_;
};

TEST(Http2OverTls, ConcurrentUploadsAndDownloadsOverOneTlsConnection) {
  TempCert cert;
  NodeServer server({"--tls", cert.cert(), cert.key()});
  net::TlsClientConfig tls;
  tls.serverName = "127.0.0.1";
  tls.caPem = cert.certPem();
  // Offers both protocols and then asserts the server chose h2.
  tls.alpn = {"h2", "http/1.1"};
  auto handshake = net::tlsClientHandshake(dialLoopback(server.port()), tls, 10000);
  ASSERT_TRUE(handshake.ok()) << handshake.error().message();
  ASSERT_EQ(handshake->alpn, "h2");
  // start takes ownership of the TLS stream from the handshake result.
  auto started = Http2Connection::start(std::move(handshake->stream), Http2Settings{});
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::shared_ptr<Http2Connection> conn = std::move(*started);

  // Reads and writes of the TLS stream overlap: bodies go up while answers
  // come down.
  constexpr int kThreads = 10;
  constexpr size_t kBig = 3 << 20;
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      try {
        // Even threads download 3 MiB and odd threads upload 2 MiB, so reads and writes on the TLS
        // stream overlap.
        if (i % 2 == 0) {
          auto res = mustRoundTrip(*conn, request("GET", "/big", "size=" + std::to_string(kBig)));
          auto body = readAll(*res->body);
          if (!body) throw std::runtime_error(body.error().message());
          if (body.value().size() != kBig) throw std::runtime_error("short body");
          // Samples every 997th byte of the download.
          for (size_t k = 0; k < kBig; k += 997)
            if (static_cast<uint8_t>(body.value()[k]) != patternByte(k)) throw std::runtime_error("corrupt body");
        } else {
          std::string data(2 << 20, static_cast<char>('A' + i));
          PieceBody body(data);
          auto r = request("POST", "/echo");
          r.body = &body;
          r.contentLength = -1;
          auto res = mustRoundTrip(*conn, r);
          json echo = json::parse(readAll(*res->body).value());
          if (echo["bodySha256"] != sha256Hex(data)) throw std::runtime_error("upload differs");
          // The echo reports "http" because request() always sets that scheme, even over TLS.
          if (echo["scheme"] != "http") throw std::runtime_error("scheme");
        }
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(errors[i], "") << i;
  // The reader retires a stream just after handing over its end.
  EXPECT_TRUE(eventually([&] { return conn->activeStreams() == 0; })) << conn->activeStreams();
}

TEST(Http2HealthCheck, ClosesAConnectionWhosePeerStopsAnswering) {
  // The peer says SETTINGS once and then reads without ever answering.
  RawPeer peer([](net::ServerConn& c) {
    // The peer sends SETTINGS once and then only reads, so the health check's PINGs go unanswered.
    send(c, frame(kSettings, 0, 0, ""));
    drain(c);
  });
  Http2Settings settings;
  settings.readIdleTimeoutSeconds = 1;
  settings.pingTimeoutSeconds = 1;
  auto conn = connectH2(peer.port(), settings);
  auto start = std::chrono::steady_clock::now();
  auto res = conn->roundTrip(request("GET", "/"));
  ASSERT_FALSE(res.ok());
  EXPECT_STREQ(res.error().message(), "http2: client connection lost");
  // At least 1.5 s must pass: the connection cannot be declared lost before the 1 s idle timeout
  // and the 1 s PING wait have both had time to run.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_FALSE(conn->canTakeNewRequest());
}

TEST(Http2BadPeer, ErrorsWithoutCrashOrHang) {
  struct Case {
    const char* name;
    std::function<void(net::ServerConn&)> script;
    bool headArrives;          // the failure shows on the body, not on roundTrip
    const char* errorContains;
  };
  // A HEADERS frame for stream 1 with status 200 and content-length 100, without END_STREAM. Three
  // cases send body data or garbage after it.
  const std::string ok200 = frame(kHeaders, kEndHeaders, 1, hpack(200, {{"content-length", "100"}}));
  const Case cases[] = {
      {"an HTTP/1.1 answer instead of HTTP/2",
       [](net::ServerConn& c) {
         // Plain HTTP/1.1 text where the server's SETTINGS frame should be.
         send(c, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
         drain(c);
       },
       false, "does not support HTTP/2"},
      {"closes at once", [](net::ServerConn&) {}, false, ""},
      {"closes in the middle of the body",
       [ok200](net::ServerConn& c) {
         send(c, frame(kSettings, 0, 0, ""));
         readUntilFrame(c, kHeaders);
         // 40 of the announced 100 bytes, then closeWrite: the body ends early with EOF.
         send(c, ok200 + frame(kData, 0, 1, std::string(40, 'x')));
         // An end of stream, not a reset: closing with the client's frames
         // unread would reset the connection instead, depending on timing.
         c.closeWrite();
         drain(c);
       },
       true, "unexpected EOF"},
      {"SETTINGS of a bad length",
       [](net::ServerConn& c) {
         // A 5-byte SETTINGS payload, which is not a multiple of the 6 bytes each HTTP/2 setting
         // takes.
         send(c, frame(kSettings, 0, 0, std::string(5, '\0')));
         drain(c);
       },
       false, "FRAME_SIZE_ERROR"},
      {"a frame larger than allowed",
       [](net::ServerConn& c) {
         send(c, frame(kSettings, 0, 0, ""));
         readUntilFrame(c, kHeaders);
         // 20000 bytes, more than the 16384-byte default frame size limit of HTTP/2.
         send(c, frame(kData, 0, 1, std::string(20000, 'x')));
         drain(c);
       },
       false, "FRAME_SIZE_ERROR"},
      {"DATA before HEADERS",
       [](net::ServerConn& c) {
         send(c, frame(kSettings, 0, 0, ""));
         readUntilFrame(c, kHeaders);
         // DATA on stream 1 before any HEADERS for it.
         send(c, frame(kData, kEndStream, 1, "oops"));
         drain(c);
       },
       false, "PROTOCOL_ERROR"},
      {"undecodable header block",
       [](net::ServerConn& c) {
         send(c, frame(kSettings, 0, 0, ""));
         readUntilFrame(c, kHeaders);
         // Six 0xff bytes as a header block, which the HPACK decoder is expected to reject.
         send(c, frame(kHeaders, kEndHeaders, 1, std::string("\xff\xff\xff\xff\xff\xff", 6)));
         drain(c);
       },
       false, "COMPRESSION_ERROR"},
      {"more DATA than Content-Length",
       [ok200](net::ServerConn& c) {
         send(c, frame(kSettings, 0, 0, ""));
         readUntilFrame(c, kHeaders);
         // 150 bytes of DATA against a content-length of 100.
         send(c, ok200 + frame(kData, kEndStream, 1, std::string(150, 'x')));
         drain(c);
       },
       true, "PROTOCOL_ERROR"},
      {"answer without :status",
       [](net::ServerConn& c) {
         send(c, frame(kSettings, 0, 0, ""));
         readUntilFrame(c, kHeaders);
         // Cuts the first byte off the block that hpack builds. The answer must fail as an HTTP
         // messaging error.
         std::string block = hpack(200, {{"x", "y"}}).substr(1);
         send(c, frame(kHeaders, kEndHeaders | kEndStream, 1, block));
         drain(c);
       },
       false, "HTTP messaging"},
      {"garbage after a good start",
       [ok200](net::ServerConn& c) {
         send(c, frame(kSettings, 0, 0, ""));
         readUntilFrame(c, kHeaders);
         // The 0xee bytes are read as the next frame header, whose length field becomes 0xeeeeee,
         // which is 15658734 bytes and far over the limit.
         send(c, ok200 + std::string(64, '\xee'));
         drain(c);
       },
       true, "FRAME_SIZE_ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(c.script);
    std::shared_ptr<Http2Connection> conn;
    try {
      conn = connectH2(peer.port());
    } catch (const Error& e) {
      continue;  // refusing at the preface is as good as failing later
    }
    auto res = conn->roundTrip(request("GET", "/"));
    std::string error;
    if (c.headArrives) {
      ASSERT_TRUE(res.ok()) << res.error().message();
      auto body = readAll(*res.value()->body);
      ASSERT_FALSE(body.ok());
      error = body.error().message();
    } else {
      ASSERT_FALSE(res.ok());
      error = res.error().message();
    }
    // For "closes at once", errorContains is empty and find("") always matches, so that case only
    // relies on the non-empty check below.
    EXPECT_NE(error.find(c.errorContains), std::string::npos) << error;
    EXPECT_FALSE(error.empty());
  }
}

TEST(Http2Start, FailsWhenThePeerIsGone) {
  // A stream that cannot be written to: the preface cannot go out.
  int fds[2];
  // A connected pair of sockets. Closing one end leaves fds[0] with no peer, so start has nowhere
  // to send the preface.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  auto stream = net::makeTcpConn(fds[0]);
  auto started = Http2Connection::start(std::move(stream), Http2Settings{});
  ASSERT_FALSE(started.ok());
  // Only a non-empty message is required, not any particular text.
  EXPECT_NE(std::string(started.error().message()), "");
}

// Throughput of one large answer over one connection; run by bench/, never
// by the test suite (no figure is asserted).
// BENCH_H2_PORT and BENCH_H2_PATH name another server (nghttpd serving a
// file) in place of the Node one.
TEST(Http2Bench, DISABLED_OneLargeAnswer) {
  std::unique_ptr<NodeServer> node;
  // An unset or zero BENCH_H2_PORT starts a NodeServer just for this run.
  int port = getenv("BENCH_H2_PORT") ? std::atoi(getenv("BENCH_H2_PORT")) : 0;
  if (port == 0) {
    node = std::make_unique<NodeServer>();
    port = node->port();
  }
  auto conn = connectH2(port);
  // BENCH_BYTES defaults to 1073741824, which is 1 GiB. The body must total exactly this many
  // bytes, so a path served elsewhere has to match that size.
  const size_t size = static_cast<size_t>(std::stoll(getenv("BENCH_BYTES") ? getenv("BENCH_BYTES") : "1073741824"));
  // Three rounds on the same connection, each timed from the request to the last body byte.
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    auto req = getenv("BENCH_H2_PATH") ? request("GET", getenv("BENCH_H2_PATH"))
                                       : request("GET", "/bulk", "size=" + std::to_string(size));
    auto res = mustRoundTrip(*conn, req);
    std::vector<char> buf(32 * 1024);
    size_t total = 0;
    for (;;) {
      auto n = res->body->read(buf.data(), buf.size());
      ASSERT_TRUE(n.ok());
      if (*n == 0) break;
      total += *n;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(total, size);
    // total >> 20 gives whole MiB, and the rate divides the bytes by 1 << 20 and then by the
    // seconds.
    std::printf("http2 one answer: %zu MiB in %.3f s = %.0f MiB/s\n", total >> 20, seconds,
                static_cast<double>(total) / (1 << 20) / seconds);
  }
}

}  // namespace
}  // namespace brindlow::transport
