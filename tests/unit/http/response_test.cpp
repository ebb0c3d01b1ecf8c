// Response framing as clients see it: lengths, chunks, close-delimited
// bodies, the fields the server adds, interim answers and misuse of the
// response writer.
#include <gtest/gtest.h>

#include "unit/http/server_harness.h"

namespace brindlow::http {
namespace {

using testing::RawConn;
using testing::TestServer;
using testing::bodyOf;
using testing::fieldOf;
using testing::withoutDate;

// What one handler does, keyed by the request path.
struct Action {
  // Compared for exact equality with the request path, so a query string or trailing slash finds
  // no action.
  std::string path;
  std::function<void(ResponseWriter&)> run;
};

// Builds a fresh list on every call, and the fixture's handler searches it in order for each
// request. Paths must be unique, because only the first match runs.
std::vector<Action> actions() {
  return {
      {"/2000", [](ResponseWriter& w) { (void)w.write(std::string(2000, 'a').data(), 2000); }},
      {"/2048", [](ResponseWriter& w) { (void)w.write(std::string(2048, 'a').data(), 2048); }},
      {"/3000", [](ResponseWriter& w) { (void)w.write(std::string(3000, 'a').data(), 3000); }},
      {"/flush", [](ResponseWriter& w) {
         (void)w.write("ab", 2);
         // The flush sends "ab" before the length is known. On HTTP/1.1 the answer therefore goes
         // out chunked as two 2-byte chunks; on HTTP/1.0 it is delimited by the close.
         w.flush();
         (void)w.write("cd", 2);
       }},
      {"/nothing", [](ResponseWriter&) {}},
      {"/204", [](ResponseWriter& w) {
         // The Content-Length set here is expected to be dropped: the 204 head carries only Date.
         w.header().set("Content-Length", "5");
         w.writeHeader(204);
       }},
      {"/304", [](ResponseWriter& w) {
         // Both fields are expected to be dropped from the 304 head, leaving only the status line
         // and Date.
         w.header().set("Content-Type", "text/plain");
         w.header().set("Content-Length", "5");
         w.writeHeader(304);
       }},
      {"/599", [](ResponseWriter& w) { w.writeHeader(599); }},
      {"/306", [](ResponseWriter& w) { w.writeHeader(306); }},
      {"/declared", [](ResponseWriter& w) {
         // The declared length matches the bytes written, so the connection is expected to stay
         // open after the flush.
         w.header().set("Content-Length", "3");
         (void)w.write("abc", 3);
         w.flush();
       }},
      {"/short", [](ResponseWriter& w) {
         // Declares 10 bytes but supplies 3. Clients see Content-Length 10, then a close after 3
         // bytes instead of the 7 they still wait for.
         w.header().set("Content-Length", "10");
         (void)w.write("abc", 3);
         w.flush();
       }},
      {"/identity", [](ResponseWriter& w) {
         // Expected to give neither Content-Length nor chunked, so the body ends only when the
         // connection closes.
         w.header().set("Transfer-Encoding", "identity");
         (void)w.write("raw", 3);
       }},
      {"/conflict", [](ResponseWriter& w) {
         w.header().set("Content-Length", "3");
         // With both fields set, the answer is expected chunked with no Content-Length, and the
         // conflict is logged.
         w.header().set("Transfer-Encoding", "chunked");
         (void)w.write("abc", 3);
       }},
      {"/bad-length", [](ResponseWriter& w) {
         // The unparsable value is replaced: clients see Content-Length 3, taken from the bytes
         // written, and a log line names "1x".
         w.header().set("Content-Length", "1x");
         (void)w.write("abc", 3);
       }},
      {"/html", [](ResponseWriter& w) { (void)w.write("<html><body>", 12); }},
      {"/encoded", [](ResponseWriter& w) {
         // With Content-Encoding present, no Content-Type is guessed from the gzip-like bytes.
         w.header().set("Content-Encoding", "gzip");
         (void)w.write("\x1f\x8b\x08\x00", 4);
       }},
      {"/connection-close", [](ResponseWriter& w) {
         // Forces a close even on HTTP/1.1. On HTTP/1.0 the field comes out first in the head,
         // before the Date field the server adds.
         w.header().set("Connection", "close");
         (void)w.write("bye", 3);
       }},
      {"/trailers", [](ResponseWriter& w) {
         // Declaring a trailer makes even this 3-byte answer chunked, so the trailer has a place
         // after the last chunk.
         w.header().set("Trailer", "X-Sum");
         (void)w.write("abc", 3);
         // Set after the body write, yet still expected after the zero-length chunk.
         w.trailer().set("X-Sum", "6");
       }},
      {"/date", [](ResponseWriter& w) {
         // A Date the handler sets is sent as is instead of the server's own.
         w.header().set("Date", "mine");
         (void)w.write("d", 1);
       }},
      {"/after-status", [](ResponseWriter& w) {
         w.header().set("X-Before", "1");
         w.writeHeader(200);
         // Set after the status went out, so it must not appear in the head.
         w.header().set("X-After", "1");
         (void)w.write("x", 1);
       }},
  };
}

class ResponseFraming : public ::testing::Test {
 protected:
  // The handler dispatches on the request path. An unknown path fails the test and returns without
  // writing, which still yields an empty 200.
  ResponseFraming()
      : server_([](ResponseWriter& w, Request& r) {
          for (const Action& a : actions())
            if (a.path == r.path) return a.run(w);
          ADD_FAILURE() << "no action for " << r.path;
        }) {}

  // One request on a fresh connection. *closed tells whether the server
  // closed the connection after it; otherwise a second request must work.
  std::string get(const std::string& path, const std::string& version = "HTTP/1.1",
                  const std::string& method = "GET", const bool* expectClosed = nullptr) {
    // Each call opens its own connection, so the keep-alive probe below tests only this request's
    // effect.
    RawConn conn(server_.port());
    conn.send(method + " " + path + " " + version + "\r\nHost: h\r\n\r\n");
    // An answer to HEAD is read without a body, since its Content-Length describes what GET would
    // send.
    std::string response = conn.readResponse(method == "HEAD");
    // A non-null pointer to true requires an orderly close with no further bytes. A pointer to
    // false requires the connection to still serve a second request. Null checks neither.
    if (expectClosed && *expectClosed) {
      EXPECT_TRUE(conn.closedByPeer()) << path;
    } else if (expectClosed) {
      conn.send("GET /nothing HTTP/1.1\r\nHost: h\r\n\r\n");
      // Only the first 15 bytes are compared, so the probe ignores the Date value.
      EXPECT_EQ(conn.readResponse().substr(0, 15), "HTTP/1.1 200 OK") << path << " kept its connection";
    }
    return response;
  }

  TestServer server_;
};

TEST_F(ResponseFraming, LengthChunksOrClose) {
  struct Case {
    std::string path;
    std::string version;
    std::string method;
    std::string contentLength;  // "" for none
    bool chunked;
    bool closed;
    size_t bodyBytes;  // decoded
  };
  // Examples: 2048 bytes still fit the buffer and get a length, while 3000 overflow it and go
  // chunked on HTTP/1.1 but close-delimited on HTTP/1.0. HEAD /3000 shows neither a length nor
  // chunking.
  const Case cases[] = {
      {"/2000", "HTTP/1.1", "GET", "2000", false, false, 2000},
      {"/2048", "HTTP/1.1", "GET", "2048", false, false, 2048},
      {"/3000", "HTTP/1.1", "GET", "", true, false, 3000},
      {"/flush", "HTTP/1.1", "GET", "", true, false, 4},
      {"/nothing", "HTTP/1.1", "GET", "0", false, false, 0},
      {"/2000", "HTTP/1.0", "GET", "2000", false, true, 2000},
      {"/3000", "HTTP/1.0", "GET", "", false, true, 3000},
      {"/flush", "HTTP/1.0", "GET", "", false, true, 4},
      {"/declared", "HTTP/1.1", "GET", "3", false, false, 3},
      {"/short", "HTTP/1.1", "GET", "10", false, true, 3},
      {"/identity", "HTTP/1.1", "GET", "", false, true, 3},
      {"/conflict", "HTTP/1.1", "GET", "", true, false, 3},
      {"/bad-length", "HTTP/1.1", "GET", "3", false, false, 3},
      {"/connection-close", "HTTP/1.1", "GET", "3", false, true, 3},
      {"/2000", "HTTP/1.1", "HEAD", "2000", false, false, 0},
      {"/nothing", "HTTP/1.1", "HEAD", "", false, false, 0},
      {"/3000", "HTTP/1.1", "HEAD", "", false, false, 0},
  };
  for (const Case& c : cases) {
    std::string what = c.method + " " + c.path + " " + c.version;
    // Every case passes its expected connection fate, so each row also checks close versus reuse.
    std::string response = get(c.path, c.version, c.method, &c.closed);
    // The first 8 bytes of the status line are the version, for example "HTTP/1.0" for a 1.0
    // request.
    EXPECT_EQ(response.substr(0, 8), c.version) << what;
    EXPECT_EQ(fieldOf(response, "Content-Length"), c.contentLength) << what;
    EXPECT_EQ(fieldOf(response, "Transfer-Encoding"), c.chunked ? "chunked" : "") << what;
    std::string body = bodyOf(response);
    if (c.chunked) {
      // For chunked bodies only the final zero-length chunk is checked; sizes are covered by the
      // next test.
      EXPECT_EQ(body.substr(body.size() - 5), "0\r\n\r\n") << what;
    } else {
      EXPECT_EQ(body.size(), c.bodyBytes) << what;
    }
  }
}

TEST_F(ResponseFraming, ChunksFollowTheResponseBuffer) {
  // The first 2,048 bytes fill the buffer and leave as one chunk.
  std::string response = get("/3000");
  // 0xbb8 = 11*256 + 11*16 + 8 = 3000, so the whole write leaves as one chunk rather than being
  // split at 2048.
  EXPECT_EQ(bodyOf(response).substr(0, 6), "bb8\r\na") << "a large write with nothing held leaves whole";
  std::string flushed = bodyOf(get("/flush"));
  EXPECT_EQ(flushed, "2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n");
}

TEST_F(ResponseFraming, WholeHeadsOfSmallAnswers) {
  // The expected order is Date, then Content-Length, then Content-Type. An empty body gets no
  // Content-Type.
  EXPECT_EQ(withoutDate(get("/nothing")), "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(withoutDate(get("/html")),
            "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 12\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
            "<html><body>");
  EXPECT_EQ(withoutDate(get("/204")), "HTTP/1.1 204 No Content\r\nDate: D\r\n\r\n");
  EXPECT_EQ(withoutDate(get("/304")), "HTTP/1.1 304 Not Modified\r\nDate: D\r\n\r\n");
  // Codes without a known reason phrase get "status code N", and a length of 0 since nothing was
  // written.
  EXPECT_EQ(withoutDate(get("/599")), "HTTP/1.1 599 status code 599\r\nDate: D\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(withoutDate(get("/306")), "HTTP/1.1 306 status code 306\r\nDate: D\r\nContent-Length: 0\r\n\r\n");
  // Compared raw because this Date value is fixed by the handler.
  EXPECT_EQ(get("/date"), "HTTP/1.1 200 OK\r\nDate: mine\r\nContent-Length: 1\r\n"
                          "Content-Type: text/plain; charset=utf-8\r\n\r\nd");
  EXPECT_EQ(fieldOf(get("/encoded"), "Content-Type"), "") << "no sniffing of encoded bodies";
  EXPECT_EQ(withoutDate(get("/connection-close", "HTTP/1.0")),
            "HTTP/1.0 200 OK\r\nConnection: close\r\nDate: D\r\nContent-Length: 3\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\nbye");
  std::string date = fieldOf(get("/nothing"), "Date");
  // 29 characters ending in " GMT"; substr(25) keeps exactly the last four.
  EXPECT_EQ(date.size(), 29u);
  EXPECT_EQ(date.substr(25), " GMT");
}

TEST_F(ResponseFraming, FieldsAreTakenAtTheFinalStatus) {
  std::string response = get("/after-status");
  EXPECT_EQ(fieldOf(response, "X-Before"), "1");
  EXPECT_EQ(fieldOf(response, "X-After"), "");
}

TEST_F(ResponseFraming, TrailersFollowTheLastChunk) {
  std::string response = get("/trailers");
  EXPECT_EQ(fieldOf(response, "Trailer"), "X-Sum");
  EXPECT_EQ(fieldOf(response, "Transfer-Encoding"), "chunked");
  EXPECT_EQ(bodyOf(response), "3\r\nabc\r\n0\r\nX-Sum: 6\r\n\r\n");
}

// Both requests run while stderr is captured, so their log lines are searched in one text. The
// leading space in each pattern allows for a prefix before "http:".
TEST_F(ResponseFraming, MisuseIsLogged) {
  ::testing::internal::CaptureStderr();
  std::string bad = get("/bad-length");
  std::string conflict = get("/conflict");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" http: invalid Content-Length of \"1x\"\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" http: WriteHeader called with both Transfer-Encoding of \"chunked\" and a Content-Length of 3\n"),
            std::string::npos)
      << log;
}

TEST(ResponseWriter, StatusRulesAndInterimAnswers) {
  std::string lastError;
  TestServer server([&](ResponseWriter& w, Request& r) {
    if (r.path == "/interim") {
      // The 103 head is expected to carry Link but not the Content-Length set beside it.
      w.header().set("Link", "</style.css>; rel=preload");
      w.header().set("Content-Length", "99");
      w.writeHeader(103);
      // A second 103 is sent as well, since interim answers may repeat.
      w.writeHeader(103);
      // Removed before the final status so the 201 head does not repeat them.
      w.header().del("Content-Length");
      w.header().del("Link");
      w.writeHeader(201);
      // Ignored because a final status was already written, and logged as superfluous.
      w.writeHeader(202);  // superfluous
      (void)w.write("ok", 2);
    } else if (r.path == "/bad-code") {
      // An invalid code is treated like a thrown exception: the connection is dropped with nothing
      // sent, and a panic line is logged.
      w.writeHeader(42);
    } else if (r.path == "/over") {
      w.header().set("Content-Length", "2");
      EXPECT_TRUE(w.write("ab", 2).ok());
      // The declared 2 bytes are used up, so this write must fail. Its message is stored for a
      // check outside the server thread.
      auto over = w.write("c", 1);
      // A failed ASSERT here returns only from the handler lambda, not from the test.
      ASSERT_FALSE(over.ok());
      lastError = over.error().message();
    } else if (r.path == "/nobody") {
      w.writeHeader(204);
      // A 204 answer allows no body, so the write is refused.
      auto refused = w.write("x", 1);
      ASSERT_FALSE(refused.ok());
      EXPECT_STREQ(refused.error().message(), "http: request method or response status code does not allow body");
    }
  });
  ::testing::internal::CaptureStderr();
  RawConn conn(server.port());
  conn.send("GET /interim HTTP/1.1\r\nHost: h\r\n\r\n");
  // readResponse returns each interim head alone, so three reads are needed for two 103s and the
  // final answer.
  EXPECT_EQ(conn.readResponse(), "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n");
  EXPECT_EQ(conn.readResponse(), "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n");
  std::string final = conn.readResponse();
  EXPECT_EQ(final.substr(0, 21), "HTTP/1.1 201 Created\r");
  EXPECT_EQ(bodyOf(final), "ok");

  RawConn bad(server.port());
  bad.send("GET /bad-code HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(bad.readAll(), "") << "an invalid code ends the handler like an exception";

  RawConn over(server.port());
  // Both requests are pipelined on one connection. The second answer arriving shows the failed
  // write did not end the connection.
  over.send("GET /over HTTP/1.1\r\nHost: h\r\n\r\nGET /nobody HTTP/1.1\r\nHost: h\r\n\r\n");
  // Content-Length stays 2, so the refused "c" never reaches the wire.
  EXPECT_EQ(bodyOf(over.readResponse()), "ab") << "refused bytes do not count";
  EXPECT_EQ(over.readResponse().substr(0, 12), "HTTP/1.1 204");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" http: superfluous response.WriteHeader call from "), std::string::npos) << log;
  EXPECT_NE(log.find(" http: panic serving 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find(": invalid WriteHeader code 42\n"), std::string::npos) << log;
  EXPECT_EQ(lastError, "http: wrote more than the declared Content-Length");
}

}  // namespace
}  // namespace brindlow::http
