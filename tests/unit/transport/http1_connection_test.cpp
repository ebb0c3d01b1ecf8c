#include "platform/transport/http1_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/transport/body_workers.h"
#include "platform/transport/pool.h"
#include "unit/transport/exchange_helpers.h"

namespace brindlow::transport {
namespace {

using namespace testpeers;

// Requests go through a pool with direct connections: the pool is the
// connection's only caller.
class Http1Test : public ::testing::Test {
 protected:
  std::unique_ptr<Pool> pool(bool compression = true) {
    PoolSettings s;
    s.compression = compression;
    return std::make_unique<Pool>(s);
  }
};

// Remembers the requests a script saw, for the test to look at.
struct Seen {
  std::mutex mu;
  std::vector<SeenRequest> requests;
  void add(const SeenRequest& r) {
    std::lock_guard lock(mu);
    requests.push_back(r);
  }
  SeenRequest at(size_t i) {
    std::lock_guard lock(mu);
    return i < requests.size() ? requests[i] : SeenRequest{};
  }
};

TEST_F(Http1Test, RequestHeadAsSent) {
  Seen seen;
  std::string rawHead;
  TestServer server([&](PeerConn& c) {
    std::string head;
    if (!c.readUntil("\r\n\r\n", &head)) return;
    rawHead = head;
    c.write(response(200, "OK", "hi"));
  });
  auto p = pool();
  auto req = makeRequest("GET", "http", server.address(), "/api/v1/pods", "limit=5&watch=1");
  req.hostHeader = "api.example:6443";
  req.header.add("X-Multi", "one");
  req.header.add("X-Multi", "two");
  req.header.add("Authorization", "Bearer t");
  auto r = p->roundTrip(req);
  ASSERT_TRUE(r.ok()) << errorText(r);
  EXPECT_EQ(readAll(*(*r)->body), "hi");
  server.stop();  // the script is done with rawHead
  EXPECT_EQ(rawHead,
            "GET /api/v1/pods?limit=5&watch=1 HTTP/1.1\r\n"
            "Host: api.example:6443\r\n"
            "X-Multi: one\r\n"
            "X-Multi: two\r\n"
            "Authorization: Bearer t\r\n"
            "Accept-Encoding: gzip\r\n"
            "\r\n");
}

TEST_F(Http1Test, RequestTargets) {
  auto r = makeRequest("GET", "http", "h:80", "", "");
  EXPECT_EQ(requestTarget(r, false), "/");
  r.path = "/a%2Fb";
  r.rawQuery = "x=1";
  EXPECT_EQ(requestTarget(r, false), "/a%2Fb?x=1");
  EXPECT_EQ(requestTarget(r, true), "http://h:80/a%2Fb?x=1");
}

TEST_F(Http1Test, GzipAddedAndUndoneOrPassedThrough) {
  const std::string plain(50000, 'z');
  const std::string packed = gzipOf(plain);
  struct Case {
    const char* name;
    const char* method;
    const char* clientEncoding;  // Accept-Encoding the client sent, "" none
    bool range;
    bool compression;
    const char* serverEncoding;  // Content-Encoding of the answer
    bool expectAsked;            // Accept-Encoding: gzip reached the server
    bool expectUndone;
  };
  const Case cases[] = {
      {"asked and undone", "GET", "", false, true, "gzip", true, true},
      {"letter case of the coding ignored", "GET", "", false, true, "GZIP", true, true},
      {"client's own choice passes", "GET", "gzip", false, true, "gzip", false, false},
      {"range never asks", "GET", "", true, true, "gzip", false, false},
      {"HEAD never asks", "HEAD", "", false, true, "", false, false},
      {"compression off", "GET", "", false, false, "gzip", false, false},
      {"answer not encoded", "GET", "", false, true, "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    TestServer server([&](PeerConn& conn) {
      SeenRequest req;
      while (readRequest(conn, &req)) {
        seen.add(req);
        std::string enc = c.serverEncoding;
        std::string body = enc.empty() ? plain : packed;
        std::string extra = enc.empty() ? "" : "Content-Encoding: " + enc + "\r\n";
        if (req.method == "HEAD") {
          conn.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n");
        } else {
          conn.write(response(200, "OK", body, extra));
        }
      }
    });
    auto p = pool(c.compression);
    auto req = makeRequest(c.method, "http", server.address());
    if (*c.clientEncoding) req.header.set("Accept-Encoding", c.clientEncoding);
    if (c.range) req.header.set("Range", "bytes=0-");
    auto r = p->roundTrip(req);
    ASSERT_TRUE(r.ok()) << errorText(r);
    Response& resp = **r;
    std::string body = readAll(*resp.body);
    SeenRequest sent = seen.at(0);
    EXPECT_EQ(sent.header("accept-encoding") == "gzip" && !*c.clientEncoding, c.expectAsked);
    if (*c.clientEncoding) {
      EXPECT_EQ(sent.header("accept-encoding"), c.clientEncoding);
    }
    EXPECT_EQ(resp.uncompressed, c.expectUndone);
    if (c.expectUndone) {
      EXPECT_EQ(body, plain);
      EXPECT_FALSE(resp.header.has("Content-Encoding"));
      EXPECT_FALSE(resp.header.has("Content-Length"));
      EXPECT_EQ(resp.contentLength, -1);
    } else if (std::string(c.method) != "HEAD") {
      EXPECT_EQ(body, *c.serverEncoding ? packed : plain);
      EXPECT_EQ(resp.contentLength, static_cast<int64_t>(body.size()));
    }
  }
}

TEST_F(Http1Test, RequestBodyFraming) {
  Seen seen;
  TestServer server([&](PeerConn& c) {
    SeenRequest req;
    while (readRequest(c, &req)) {
      seen.add(req);
      c.write(response(200, "OK", std::to_string(req.body.size())));
    }
  });
  auto p = pool();
  const std::string big(300000, 'b');
  struct Case {
    const char* name;
    const char* method;
    int64_t length;  // as announced
    std::string data;
    const char* expectLength;  // Content-Length sent, "" none
    bool expectChunked;
  };
  const Case cases[] = {
      {"unknown length goes chunked", "POST", -1, big, "", true},
      {"unknown and empty", "PUT", -1, "", "", true},
      {"known small length", "PUT", 5, "hello", "5", false},
      {"known large length", "PATCH", static_cast<int64_t>(big.size()), big, "300000", false},
      {"POST without a body says so", "POST", 0, "", "0", false},
      {"GET without a body", "GET", 0, "", "", false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    StringBody body(c.data, 7000);
    auto req = makeRequest(c.method, "http", server.address(), "/upload");
    req.contentLength = c.length;
    req.body = c.length == 0 ? nullptr : &body;
    auto r = p->roundTrip(req);
    ASSERT_TRUE(r.ok()) << errorText(r);
    EXPECT_EQ(readAll(*(*r)->body), std::to_string(c.data.size()));
    SeenRequest sent = seen.at(i);
    EXPECT_EQ(sent.header("content-length"), c.expectLength);
    EXPECT_EQ(sent.chunked, c.expectChunked);
    EXPECT_EQ(sent.body, c.data);
  }
  // All of it on one connection.
  EXPECT_EQ(server.accepted(), 1);
}

// Large bodies go from reused workers: uploads one after another start one
// worker at most, not one each.
TEST_F(Http1Test, LargeBodiesReuseTheirWorkers) {
  TestServer server([&](PeerConn& c) {
    SeenRequest req;
    while (readRequest(c, &req)) c.write(response(200, "OK", std::to_string(req.body.size())));
  });
  auto p = pool();
  const std::string big(300000, 'b');
  int before = bodyWorkersStarted();
  for (int i = 0; i < 5; ++i) {
    StringBody body(big, 7000);
    auto req = makeRequest("PUT", "http", server.address(), "/upload");
    req.contentLength = static_cast<int64_t>(big.size());
    req.body = &body;
    auto r = p->roundTrip(req);
    ASSERT_TRUE(r.ok()) << errorText(r);
    EXPECT_EQ(readAll(*(*r)->body), "300000");
    // The worker goes back to wait for the next body.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (bodyWorkersIdle() < 1 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(bodyWorkersIdle(), 1);
  }
  EXPECT_LE(bodyWorkersStarted() - before, 1);
}

TEST_F(Http1Test, RequestBodyFailures) {
  TestServer server([&](PeerConn& c) {
    SeenRequest req;
    while (readRequest(c, &req)) c.write(response(200, "OK", ""));
  });
  auto p = pool();
  {
    // The local client gives fewer bytes than it announced.
    StringBody body("abc");
    auto req = makeRequest("PUT", "http", server.address());
    req.contentLength = 10;
    req.body = &body;
    EXPECT_EQ(errorText(p->roundTrip(req)), "http: ContentLength=10 with Body length 3");
  }
  {
    // The local client goes away in the middle of a streamed body.
    StringBody body(std::string(500000, 'x'), 10000);
    body.failAt(200000);
    auto req = makeRequest("POST", "http", server.address());
    req.contentLength = -1;
    req.body = &body;
    EXPECT_EQ(errorText(p->roundTrip(req)), "client went away");
  }
}

// A local client's body of which the first `ready` bytes have come: they
// are available at once, reading past them waits until release() (at most
// 20 s, then the read fails).
class HeldBody : public http::BodyReader {
 public:
  HeldBody(std::string data, size_t ready) : data_(std::move(data)), ready_(ready) {}
  Result<size_t> read(void* buf, size_t len) override {
    std::unique_lock lock(mu_);
    if (pos_ >= ready_ && !cv_.wait_for(lock, std::chrono::seconds(20), [&] { return released_; }))
      return Error("body held too long");
    size_t n = std::min(len, endLocked() - pos_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  size_t available() override {
    std::lock_guard lock(mu_);
    return endLocked() - pos_;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  size_t endLocked() const { return released_ ? data_.size() : ready_; }
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  size_t ready_;
  size_t pos_ = 0;
  bool released_ = false;
};

// The head and what the local client has sent so far reach the server at
// once, the rest as it comes; an answer the server gives before it reads
// the body comes back while the client still holds the rest.
TEST_F(Http1Test, BodyGoesOutWhileTheClientStillSendsIt) {
  struct Case {
    const char* name;
    size_t length;
    size_t ready;      // bytes the client has sent when the exchange starts
    bool answerEarly;  // the server answers 413 before it reads the rest
  };
  const Case cases[] = {
      {"small body, half of it sent", 1000, 500, false},
      {"small body, none of it sent", 1000, 0, false},
      {"small body refused before it is read", 1000, 500, true},
      {"large body, a little of it sent", 300000, 4000, false},
      {"large body refused before it is read", 300000, 4000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data(c.length, 'p');
    for (size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<char>('a' + i % 26);
    std::mutex mu;
    std::optional<std::string> sentFirst;  // what the server had before the client sent the rest
    TestServer server([&](PeerConn& conn) {
      SeenRequest req;
      std::string first, rest;
      if (!readRequest(conn, &req, false) || !conn.readExact(c.ready, &first)) return;
      {
        std::lock_guard lock(mu);
        sentFirst = first;
      }
      if (c.answerEarly) {
        conn.write("HTTP/1.1 413 Request Entity Too Large\r\nConnection: close\r\nContent-Length: 9\r\n\r\ntoo large");
        conn.drain();
        return;
      }
      if (conn.readExact(c.length - c.ready, &rest)) conn.write(response(200, "OK", first + rest));
    });
    auto p = pool();
    HeldBody body(data, c.ready);
    auto req = makeRequest("POST", "http", server.address(), "/upload");
    req.contentLength = static_cast<int64_t>(c.length);
    req.body = &body;
    std::optional<Result<std::unique_ptr<Response>>> answer;
    std::atomic<bool> answered{false};
    std::thread exchange([&] {
      answer.emplace(p->roundTrip(req));
      answered = true;
    });
    if (c.answerEarly) {
      EXPECT_TRUE(eventually([&] { return answered.load(); })) << "the answer waited for the body";
    } else {
      EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return sentFirst.has_value();
      })) << "the server saw nothing while the client held the rest of the body";
      EXPECT_FALSE(answered.load());
    }
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(sentFirst, data.substr(0, c.ready));
    }
    body.release();
    exchange.join();
    ASSERT_TRUE(answer->ok()) << errorText(*answer);
    Response& resp = ***answer;
    EXPECT_EQ(resp.status, c.answerEarly ? 413 : 200);
    EXPECT_EQ(readAll(*resp.body), c.answerEarly ? "too large" : data);
  }
}

// A credential step hands the pool a copy of the request that is gone once
// the answer's head is back; the rest of the body must still go.
TEST_F(Http1Test, BodyGoesOnAfterTheRequestCopyIsGone) {
  const size_t length = 300000, ready = 4000;
  std::string data(length, 'q');
  for (size_t i = 0; i < data.size(); i += 11) data[i] = static_cast<char>('a' + i % 26);
  TestServer server([&](PeerConn& conn) {
    SeenRequest req;
    std::string body;
    if (!readRequest(conn, &req, false)) return;
    conn.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n");
    if (conn.readExact(length, &body)) conn.write(body);
  });
  auto p = pool();
  HeldBody body(data, ready);
  std::unique_ptr<Response> resp;
  {
    auto copy = makeRequest("POST", "http", server.address(), "/upload");
    copy.contentLength = static_cast<int64_t>(length);
    copy.body = &body;
    auto r = p->roundTrip(copy);
    ASSERT_TRUE(r.ok()) << errorText(r);
    resp = std::move(*r);
    copy.body = nullptr;  // what a destroyed copy may hold
    copy.contentLength = 0;
  }
  body.release();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(readAll(*resp->body), data);
}

TEST_F(Http1Test, InterimAnswersDelivered) {
  TestServer server([&](PeerConn& c) {
    SeenRequest req;
    if (!readRequest(c, &req)) return;
    c.write("HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n");
    c.write("HTTP/1.1 102 Processing\r\n\r\n");
    c.write(response(200, "OK", "done"));
  });
  auto p = pool();
  auto req = makeRequest("GET", "http", server.address());
  std::vector<std::pair<int, std::string>> interim;
  req.onInterim = [&](int status, const http::Header& h) { interim.emplace_back(status, h.value("Link")); };
  auto r = p->roundTrip(req);
  ASSERT_TRUE(r.ok()) << errorText(r);
  EXPECT_EQ((*r)->status, 200);
  EXPECT_EQ(readAll(*(*r)->body), "done");
  ASSERT_EQ(interim.size(), 2u);
  EXPECT_EQ(interim[0], std::make_pair(103, std::string("</style.css>; rel=preload")));
  EXPECT_EQ(interim[1].first, 102);
}

TEST_F(Http1Test, ExpectContinue) {
  // The server asks for the body with 100 before it answers.
  TestServer server([&](PeerConn& c) {
    SeenRequest req;
    while (readRequest(c, &req, false)) {
      if (req.header("expect") == "100-continue") c.write("HTTP/1.1 100 Continue\r\n\r\n");
      std::string body;
      if (!c.readExact(std::stoul(req.header("content-length")), &body)) return;
      c.write(response(200, "OK", "got " + body));
    }
  });
  auto p = pool();
  StringBody body(std::string(100000, 'e'));
  auto req = makeRequest("PUT", "http", server.address());
  req.header.set("Expect", "100-continue");
  req.contentLength = 100000;
  req.body = &body;
  std::vector<int> interim;
  req.onInterim = [&](int status, const http::Header&) { interim.push_back(status); };
  auto r = p->roundTrip(req);
  ASSERT_TRUE(r.ok()) << errorText(r);
  EXPECT_EQ(readAll(*(*r)->body), "got " + std::string(100000, 'e'));
  EXPECT_EQ(interim, std::vector<int>{100});

  // A refusal before the body: the body is never sent and the connection
  // is not kept.
  TestServer refuses([&](PeerConn& c) {
    SeenRequest seen;
    if (!readRequest(c, &seen, false)) return;
    c.write("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n");
    c.drain();
  });
  StringBody unsent(std::string(100000, 'u'));
  auto req2 = makeRequest("PUT", "http", refuses.address());
  req2.header.set("Expect", "100-continue");
  req2.contentLength = 100000;
  req2.body = &unsent;
  auto r2 = p->roundTrip(req2);
  ASSERT_TRUE(r2.ok()) << errorText(r2);
  EXPECT_EQ((*r2)->status, 417);
  EXPECT_EQ(readAll(*(*r2)->body), "");
  EXPECT_EQ(p->idleConnections(), 1);  // the first server's only
}

TEST_F(Http1Test, CancellationAbortsAStalledExchange) {
  TestServer server([&](PeerConn& c) {
    SeenRequest req;
    if (!readRequest(c, &req)) return;
    if (req.target == "/partial") c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst");
    c.drain();  // and never another byte
  });
  auto p = pool();
  for (const char* path : {"/silent", "/partial"}) {
    SCOPED_TRACE(path);
    Cancellation cancel;
    auto req = makeRequest("GET", "http", server.address(), path);
    req.cancel = &cancel;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cancel.cancel();
    });
    auto r = p->roundTrip(req);
    std::string error;
    if (r.ok()) {
      EXPECT_EQ(readAll(*(*r)->body, &error), "first");
    } else {
      error = errorText(r);
    }
    canceller.join();
    EXPECT_EQ(error, "net/http: request canceled");
  }
  EXPECT_EQ(p->idleConnections(), 0);
}

// The client going away just after the answer's last bytes were read: the
// final read still ends the body cleanly, but the cancellation has shut the
// connection down, so it must not go back to the pool.
TEST_F(Http1Test, CancelledExchangeNeverGoesBackToThePool) {
  TestServer server([&](PeerConn& c) {
    SeenRequest req;
    while (readRequest(c, &req)) c.write(response(200, "OK", "all of it"));
  });
  auto p = pool();
  Cancellation cancel;
  auto req = makeRequest("GET", "http", server.address());
  req.cancel = &cancel;
  auto r = p->roundTrip(req);
  ASSERT_TRUE(r.ok()) << errorText(r);
  EXPECT_EQ(readFirst(*(*r)->body, 9), "all of it");
  cancel.cancel();
  char buf[16];
  auto end = (*r)->body->read(buf, sizeof buf);
  EXPECT_TRUE(end.ok() && *end == 0) << errorText(end);
  r->reset();
  EXPECT_EQ(p->idleConnections(), 0);
  EXPECT_EQ(server.accepted(), 1);
}

TEST_F(Http1Test, AnswerHeadLimit) {
  const size_t limit = 10 << 20;
  auto headOf = [](size_t fieldBytes) {
    // "X-Big: " + value + CRLF is fieldBytes long.
    return "HTTP/1.1 200 OK\r\nX-Big: " + std::string(fieldBytes - 9, 'h') + "\r\nContent-Length: 2\r\n\r\nok";
  };
  const std::string statusLine = "HTTP/1.1 200 OK\r\n";
  const std::string lengthField = "Content-Length: 2\r\n";
  // Status line, fields and the empty line: exactly at the limit, then one over.
  size_t fits = limit - statusLine.size() - lengthField.size() - 2;
  for (size_t field : {fits, fits + 1}) {
    TestServer server([&](PeerConn& c) {
      SeenRequest req;
      if (readRequest(c, &req)) c.write(headOf(field));
      c.drain();
    });
    auto p = pool();
    auto r = p->roundTrip(makeRequest("GET", "http", server.address()));
    if (field == fits) {
      ASSERT_TRUE(r.ok()) << errorText(r);
      EXPECT_EQ(readAll(*(*r)->body), "ok");
    } else {
      EXPECT_EQ(errorText(r), "net/http: server response headers exceeded 10485760 bytes; aborted");
    }
  }
}

TEST_F(Http1Test, AnswerFraming) {
  struct Case {
    const char* name;
    const char* method;
    std::string answer;
    int status;
    int64_t contentLength;
    std::string body;
    bool kept;  // the connection goes back to the pool
  };
  const Case cases[] = {
      {"length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", 200, 3, "abc", true},
      {"chunked", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n", 200,
       -1, "abcde", true},
      {"chunked wins over a length", "GET",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", 200, -1, "x",
       true},
      {"until close", "GET", "HTTP/1.1 200 OK\r\n\r\nto the end", 200, -1, "to the end", false},
      {"HTTP/1.0 closes", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, 2, "ok", false},
      {"HTTP/1.0 keep-alive", "GET", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", 200, 2,
       "ok", true},
      {"Connection: close", "GET", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", 200, 2, "ok",
       false},
      {"no content", "GET", "HTTP/1.1 204 No Content\r\n\r\n", 204, 0, "", true},
      {"not modified", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", 304, 0, "", true},
      {"HEAD keeps the length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", 200, 1234, "", true},
      {"error statuses are answers", "GET", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy", 503, 4,
       "busy", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](PeerConn& conn) {
      SeenRequest req;
      if (!readRequest(conn, &req)) return;
      conn.write(c.answer);
      if (!c.kept) return;
      conn.drain();
    });
    auto p = pool();
    auto r = p->roundTrip(makeRequest(c.method, "http", server.address()));
    ASSERT_TRUE(r.ok()) << errorText(r);
    EXPECT_EQ((*r)->status, c.status);
    EXPECT_EQ((*r)->contentLength, c.contentLength);
    std::string error;
    EXPECT_EQ(readAll(*(*r)->body, &error), c.body);
    EXPECT_EQ(error, "");
    r->reset();
    EXPECT_EQ(p->idleConnections(), c.kept ? 1 : 0);
  }
}

TEST_F(Http1Test, TrailersAfterTheBody) {
  TestServer server([&](PeerConn& c) {
    SeenRequest req;
    if (!readRequest(c, &req)) return;
    c.write("HTTP/1.1 200 OK\r\nTrailer: X-Checksum\r\nTransfer-Encoding: chunked\r\n\r\n"
            "4\r\nbody\r\n0\r\nX-Checksum: abc123\r\nX-Late: 1\r\n\r\n");
    c.drain();
  });
  auto p = pool();
  auto r = p->roundTrip(makeRequest("GET", "http", server.address()));
  ASSERT_TRUE(r.ok()) << errorText(r);
  EXPECT_EQ(readAll(*(*r)->body), "body");
  EXPECT_EQ((*r)->body->trailer().value("X-Checksum"), "abc123");
  EXPECT_EQ((*r)->body->trailer().value("X-Late"), "1");
}

// Every way an upstream can misbehave ends in an error or a short body:
// never a crash, a hang or a leaked descriptor.
TEST_F(Http1Test, MisbehavingUpstreams) {
  struct Case {
    const char* name;
    std::function<void(PeerConn&)> script;
    const char* headError;  // roundTrip's error; nullptr: an answer comes
    const char* bodyError;  // the body's error when an answer came
    const char* body;
  };
  const std::string longJunk(100, 'j');
  const Case cases[] = {
      {"closes without answering", [](PeerConn&) {}, "net/http: HTTP/1.x transport connection broken: EOF", nullptr,
       ""},
      {"resets after the request", [](PeerConn& c) { c.reset(); },
       "net/http: HTTP/1.x transport connection broken: read tcp", nullptr, ""},
      {"malformed status code", [](PeerConn& c) { c.write("HTTP/1.1 abc OK\r\n\r\n"); },
       "malformed HTTP status code \"abc\"", nullptr, ""},
      {"not HTTP at all", [](PeerConn& c) { c.write("SSH-2.0-OpenSSH\r\n\r\n"); }, "malformed HTTP", nullptr, ""},
      {"malformed field", [](PeerConn& c) { c.write("HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n"); },
       "malformed MIME header line", nullptr, ""},
      {"head cut short", [](PeerConn& c) { c.write("HTTP/1.1 200 OK\r\nX-A: 1\r\n"); },
       "net/http: HTTP/1.x transport connection broken: unexpected EOF", nullptr, ""},
      {"status line cut short", [](PeerConn& c) { c.write("HTTP/1.1 20"); },
       "net/http: HTTP/1.x transport connection broken: unexpected EOF", nullptr, ""},
      {"unsupported transfer coding",
       [](PeerConn& c) { c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n"); },
       "net/http: unsupported transfer encoding: \"gzip\"", nullptr, ""},
      {"conflicting lengths", [](PeerConn& c) { c.write("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"); },
       "net/http: message cannot contain multiple Content-Length headers", nullptr, ""},
      {"bad length", [](PeerConn& c) { c.write("HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n"); },
       "net/http: bad Content-Length \"-5\"", nullptr, ""},
      {"length lies", [](PeerConn& c) { c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this"); }, nullptr,
       "unexpected EOF", "only this"},
      {"reset inside the body",
       [](PeerConn& c) {
         c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
         c.reset();
       },
       nullptr, "read tcp", "part"},
      {"chunked cut short",
       [](PeerConn& c) { c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabc"); }, nullptr,
       "unexpected EOF", "abc"},
      {"chunk size not hex",
       [](PeerConn& c) { c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"); },
       nullptr, "invalid byte in chunk length", ""},
      {"gzip that is not", [&](PeerConn& c) { c.write(response(200, "OK", longJunk, "Content-Encoding: gzip\r\n")); },
       nullptr, "gzip: invalid header", ""},
      {"too many interim answers",
       [](PeerConn& c) {
         for (int i = 0; i < 50; ++i) c.write("HTTP/1.1 103 Early Hints\r\n\r\n");
       },
       "net/http: too many 1xx informational responses", nullptr, ""},
  };
  int before = openDescriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](PeerConn& conn) {
      SeenRequest req;
      if (readRequest(conn, &req)) c.script(conn);
    });
    auto p = pool();
    auto r = p->roundTrip(makeRequest("GET", "http", server.address()));
    if (c.headError) {
      EXPECT_EQ(errorText(r).rfind(c.headError, 0), 0u) << errorText(r);
      continue;
    }
    ASSERT_TRUE(r.ok()) << errorText(r);
    std::string error;
    EXPECT_EQ(readAll(*(*r)->body, &error), c.body);
    EXPECT_EQ(error.rfind(c.bodyError, 0), 0u) << error;
    // A failed body fails again, and its connection is gone.
    char b;
    EXPECT_FALSE((*r)->body->read(&b, 1).ok());
    r->reset();
    EXPECT_EQ(p->idleConnections(), 0);
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(Http1Test, AbandonedBodyClosesTheConnection) {
  std::atomic<int> eofSeen{0};
  TestServer server([&](PeerConn& c) {
    SeenRequest req;
    if (!readRequest(c, &req)) return;
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'a'));
    if (c.readsEof()) ++eofSeen;
  });
  auto p = pool();
  auto r = p->roundTrip(makeRequest("GET", "http", server.address()));
  ASSERT_TRUE(r.ok()) << errorText(r);
  char buf[10];
  auto n = (*r)->body->read(buf, sizeof buf);
  EXPECT_TRUE(n.ok() && *n > 0);
  r->reset();  // the rest is not wanted
  EXPECT_TRUE(eventually([&] { return eofSeen.load() == 1; }));
  EXPECT_EQ(p->idleConnections(), 0);
}

}  // namespace
}  // namespace brindlow::transport
