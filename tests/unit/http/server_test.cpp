// The server over real sockets: limits, the answers it makes itself,
// expectations, connection reuse, failures of handlers and clients.
#include "platform/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/http/request_reader.h"
#include "unit/blocked_task.h"
#include "unit/http/server_harness.h"
#include "unit/results.h"

namespace brindlow::http {
namespace {

using testing::RawConn;
using testing::TestServer;
using testing::bodyOf;
using testing::fieldOf;
using testing::withoutDate;

// Only the base type is set here; it arrives as "text/plain" with no added charset, unlike sniffed
// types.
void answerText(ResponseWriter& w, const std::string& text) {
  w.header().set("Content-Type", "text/plain");
  (void)w.write(text.data(), text.size());
}

// Answers with what the handler saw, one "key=value" per line.
void echoRequest(ResponseWriter& w, Request& r) {
  std::string body;
  char buf[4096];
  // The body is read until a read yields no positive count, so both the end and an error stop the
  // loop.
  for (ssize_t n; (n = countOf(r.body->read(buf, sizeof buf))) > 0;) body.append(buf, static_cast<size_t>(n));
  std::string text = "method=" + r.method + "\ntarget=" + r.target + "\npath=" + r.path + "\nproto=" + r.proto +
                     "\nhost=" + r.host + "\nbody=" + body + "\ncache=" + r.header.value("Cache-Control") +
                     "\nremote=" + r.remoteAddr + "\n";
  answerText(w, text);
}

TEST(Server, HeadLimitIsExactOnTheWire) {
  TestServer server(echoRequest);
  const std::string start = "GET /limit HTTP/1.1\r\nHost: a\r\nX-Fill: ";
  const std::string end = "\r\n\r\n";
  // The fill is sized so that the request line, fields and final blank line total exactly
  // kMaxRequestHeadBytes.
  std::string fill(kMaxRequestHeadBytes - start.size() - end.size(), 'f');

  RawConn ok(server.port());
  ASSERT_TRUE(ok.send(start + fill + end));
  std::string response = ok.readResponse();
  EXPECT_EQ(response.substr(0, 15), "HTTP/1.1 200 OK") << response.substr(0, 200);
  EXPECT_NE(bodyOf(response).find("path=/limit\n"), std::string::npos);

  RawConn over(server.port());
  // One byte over the limit must give 431.
  over.send(start + fill + "f" + end);  // the server may stop reading before the end
  std::string answer = over.readAll();
  EXPECT_EQ(answer,
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n431 Request Header Fields Too Large");
  // The exact size guards against any bytes following the fixed text.
  EXPECT_EQ(answer.size(), 143u);
}

TEST(Server, FixedAnswersCloseTheConnection) {
  // Each request below is rejected before dispatch, and each answer closes the connection, so
  // readAll ends.
  TestServer server([](ResponseWriter&, Request&) { ADD_FAILURE() << "the handler must not be called"; });
  struct Case {
    std::string request;
    std::string answer;
  };
  // Examples: no Host on HTTP/1.1 gives 400 with a reason; "HTTP/1.10" is malformed (400);
  // HTTP/2.0 gives 505; an unknown transfer coding gives 501 with a body differing from its status
  // text.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request: missing required Host header"},
      {"GET / HTTP/1.10\r\nHost: a\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request"},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: close\r\n\r\n505 HTTP Version Not Supported: unsupported protocol version"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "Unsupported transfer encoding"},
  };
  for (const Case& c : cases) {
    RawConn conn(server.port());
    conn.send(c.request);
    EXPECT_EQ(conn.readAll(), c.answer) << c.request;
  }
  // The client leaving before a request line ends gets nothing.
  RawConn quiet(server.port());
  // An unfinished request line followed by a half-close gets no answer at all, only the close.
  quiet.send("GET / HT");
  quiet.shutdownWrite();
  EXPECT_EQ(quiet.readAll(), "");
}

TEST(Server, VersionsAndTargetsThatReachTheHandler) {
  TestServer server(echoRequest);
  struct Case {
    std::string request;
    std::string statusLine;
    std::string seen;
  };
  const Case cases[] = {
      {"GET /v HTTP/1.2\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK", "proto=HTTP/1.2\n"},
      {"GET /v HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "proto=HTTP/1.0\n"},
      {"GET * HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK", "target=*\n"},
      {"POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 200 OK",
       "body=abc\n"},
      {"POST /c HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nxy", "HTTP/1.0 200 OK", "body=xy\n"},
      {"GET / HTTP/1.1\r\nHost: h\r\nPragma: no-cache\r\n\r\n", "HTTP/1.1 200 OK", "cache=no-cache\n"},
  };
  for (const Case& c : cases) {
    RawConn conn(server.port());
    conn.send(c.request);
    std::string response = conn.readResponse();
    EXPECT_EQ(response.substr(0, c.statusLine.size()), c.statusLine) << c.request;
    EXPECT_NE(bodyOf(response).find(c.seen), std::string::npos) << c.request << response;
  }
}

TEST(Server, OptionsAsteriskIsAnsweredByTheServer) {
  std::atomic<int> calls{0};
  TestServer server([&](ResponseWriter& w, Request&) {
    ++calls;
    (void)w.write("x", 1);
  });
  RawConn conn(server.port());
  conn.send("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\nOPTIONS /x HTTP/1.1\r\nHost: h\r\n\r\n");
  // The server's own answer puts Content-Length before Date, the reverse of handler answers.
  EXPECT_EQ(withoutDate(conn.readResponse()), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n\r\n");
  EXPECT_EQ(bodyOf(conn.readResponse()), "x");
  // Only the second request reached the handler, so "OPTIONS *" never reaches it.
  EXPECT_EQ(calls.load(), 1) << "only OPTIONS /x reached the handler";

  // A body over 4 KiB closes the connection after the answer.
  RawConn big(server.port());
  // Here the server reads and discards the body; at 5000 bytes it also closes the connection after
  // answering.
  big.send("OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'));
  std::string response = big.readResponse();
  EXPECT_EQ(fieldOf(response, "Connection"), "close");
  EXPECT_EQ(fieldOf(response, "Content-Length"), "0");
  EXPECT_TRUE(big.closedByPeer());
}

TEST(Server, ContinueIsSentOnlyWhenTheBodyIsRead) {
  TestServer server([](ResponseWriter& w, Request& r) {
    if (r.path == "/read") {
      echoRequest(w, r);
    } else {
      answerText(w, "not reading");
    }
  });
  // A 4-byte body is announced but withheld until a 100 Continue arrives.
  const std::string head = "HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n";
  {
    RawConn conn(server.port());
    conn.send("PUT /read " + head);
    // The 100 Continue is sent only when the handler starts reading the body, and readResponse
    // returns it alone.
    EXPECT_EQ(conn.readResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
    // The body is sent only after the interim answer.
    conn.send("data");
    std::string response = conn.readResponse();
    EXPECT_EQ(response.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_NE(bodyOf(response).find("body=data\n"), std::string::npos);
    // The body was read to its end: the connection stays usable.
    conn.send("GET /read HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(conn.readResponse().substr(0, 15), "HTTP/1.1 200 OK");
  }
  {
    RawConn conn(server.port());
    // This handler never reads, so no 100 Continue goes out. The 4 unread bytes leave the
    // connection unusable, so the answer says close.
    conn.send("PUT /skip " + head);
    std::string response = conn.readResponse();
    EXPECT_EQ(response.substr(0, 15), "HTTP/1.1 200 OK") << "no 100 Continue before it";
    EXPECT_EQ(fieldOf(response, "Connection"), "close");
    EXPECT_TRUE(conn.closedByPeer());
  }
  {
    // On HTTP/1.0 the expectation is ignored.
    RawConn conn(server.port());
    // The body goes with the head because no interim answer is to be awaited.
    conn.send("PUT /read HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\ndata");
    std::string response = conn.readResponse();
    EXPECT_EQ(response.substr(0, 15), "HTTP/1.0 200 OK");
  }
}

TEST(Server, OtherExpectationsGet417) {
  std::atomic<int> calls{0};
  TestServer server([&](ResponseWriter&, Request&) { ++calls; });
  RawConn conn(server.port());
  // Any expectation other than 100-continue is refused with 417 and a close, without calling the
  // handler.
  conn.send("PUT / HTTP/1.1\r\nHost: h\r\nExpect: 200-ok\r\nContent-Length: 1\r\n\r\nx");
  EXPECT_EQ(withoutDate(conn.readResponse()),
            "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(conn.closedByPeer());
  EXPECT_EQ(calls.load(), 0);
}

TEST(Server, PipelinedRequestsAreAnsweredInOrder) {
  TestServer server([](ResponseWriter& w, Request& r) { answerText(w, "answer to " + r.path); });
  RawConn conn(server.port());
  std::string requests;
  for (int i = 0; i < 5; ++i) requests += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
  // POST with a stray CRLF after its body, as old clients send.
  requests += "POST /post HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab\r\nGET /last HTTP/1.1\r\nHost: h\r\n\r\n";
  conn.send(requests);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(bodyOf(conn.readResponse()), "answer to /" + std::to_string(i));
  EXPECT_EQ(bodyOf(conn.readResponse()), "answer to /post");
  EXPECT_EQ(bodyOf(conn.readResponse()), "answer to /last");
}

TEST(Server, Http10KeepAlive) {
  TestServer server([](ResponseWriter& w, Request& r) {
    if (r.path == "/stream") w.flush();
    (void)w.write("hello", 5);
  });
  RawConn conn(server.port());
  for (int i = 0; i < 2; ++i) {
    // Asked twice on one connection: each answer must echo keep-alive and carry a length, or the
    // second send would fail.
    conn.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    std::string response = conn.readResponse();
    EXPECT_EQ(response.substr(0, 15), "HTTP/1.0 200 OK");
    EXPECT_EQ(fieldOf(response, "Connection"), "keep-alive");
    EXPECT_EQ(fieldOf(response, "Content-Length"), "5");
  }
  // Without a known length keep-alive cannot hold.
  conn.send("GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  std::string streamed = conn.readAll();
  EXPECT_EQ(fieldOf(streamed, "Connection"), "");
  EXPECT_EQ(bodyOf(streamed), "hello");

  RawConn plain(server.port());
  // Without keep-alive an HTTP/1.0 connection closes after one answer, and no Connection field is
  // sent.
  plain.send("GET / HTTP/1.0\r\n\r\n");
  std::string response = plain.readAll();
  EXPECT_EQ(fieldOf(response, "Connection"), "");
  EXPECT_EQ(bodyOf(response), "hello");
}

TEST(Server, H2PrefaceIsAnOrdinaryRequestThenClose) {
  std::string seen;
  TestServer server([&](ResponseWriter& w, Request& r) {
    seen = r.method + " " + r.target + " " + r.proto;
    w.writeHeader(400);
  });
  RawConn conn(server.port());
  // Unlike "GET / HTTP/2.0", this preface reaches the handler as method PRI. The server still
  // closes after the 400.
  conn.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  std::string response = conn.readAll();
  EXPECT_EQ(response.substr(0, 24), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(fieldOf(response, "Connection"), "close");
  EXPECT_EQ(seen, "PRI * HTTP/2.0");
}

TEST(Server, HandlerExceptionClosesOnlyItsConnection) {
  TestServer server([](ResponseWriter& w, Request& r) {
    if (r.path == "/panic") {
      (void)w.write("partial", 7);
      // The 7 bytes are still buffered when the exception comes, so they are discarded and the
      // client gets only a close.
      throw std::runtime_error("boom");
    }
    if (r.path == "/abort") {
      w.flush();
      // After the flush the head and a first chunk are out. Abort cuts the stream there, and later
      // writes and flushes send nothing.
      w.abort();
      (void)w.write("late", 4);  // refused: nothing more goes out
      w.flush();
      return;
    }
    answerText(w, "fine");
  });
  // Opened before the failures to show that an existing connection survives them.
  RawConn other(server.port());
  other.send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(bodyOf(other.readResponse()), "fine");

  ::testing::internal::CaptureStderr();
  RawConn panicking(server.port());
  panicking.send("GET /panic HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(panicking.readAll(), "") << "nothing had left the response buffer";
  RawConn aborting(server.port());
  aborting.send("GET /abort HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string cut = aborting.readAll();
  EXPECT_EQ(cut.substr(0, 15), "HTTP/1.1 200 OK");
  // Without the zero-length chunk the client can tell the body was cut, not complete.
  EXPECT_EQ(cut.find("0\r\n\r\n"), std::string::npos) << "no last chunk: the response is cut short";
  std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_NE(log.find("] ") == std::string::npos ? log.find("http: panic serving 127.0.0.1:") : 0, std::string::npos);
  // Only the exception produces a panic line, which carries its message, "boom".
  size_t at = log.find("http: panic serving 127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find(": boom\n", at), std::string::npos) << log;
  EXPECT_EQ(log.find("http: panic serving", at + 1), std::string::npos) << "an abandoned answer writes no line";

  other.send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(bodyOf(other.readResponse()), "fine") << "other connections carry on";
  RawConn later(server.port());
  later.send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(bodyOf(later.readResponse()), "fine");
}

TEST(Server, CancellationFiresWhenTheClientGoesAway) {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  bool inHandler = false;
  int returned = 0;
  TestServer server([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      inHandler = true;
    }
    cv.notify_all();
    // The hook ties the callback to this request's cancel signal while the hook lives.
    CancelHook hook(r.cancel, [&] {
      std::lock_guard lock(mu);
      cancelled = true;
      cv.notify_all();
    });
    {
      std::unique_lock lock(mu);
      // Bounded, so the handler still returns if cancellation never comes and the test fails
      // instead of hanging.
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return cancelled; });
    }
    (void)w.write("late", 4);
    std::lock_guard lock(mu);
    ++returned;
    cv.notify_all();
  });
  // Runs twice, once with an orderly close and once with a reset, and each must fire cancellation.
  for (bool reset : {false, true}) {
    {
      std::lock_guard lock(mu);
      // returned is not cleared, so it reaches 1 after the first round and 2 after the second.
      cancelled = inHandler = false;
    }
    RawConn conn(server.port());
    conn.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return inHandler; }));
    }
    // A reset sends RST through SO_LINGER 0 instead of a FIN.
    if (reset) conn.reset();
    else conn.close();
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return cancelled; })) << "reset=" << reset;
    // The handler uses this test's locals: let it finish first.
    cv.wait_for(lock, std::chrono::seconds(20), [&, want = reset ? 2 : 1] { return returned == want; });
  }
}

// Regression: a connection's end reported while no watch was armed was
// lost, so a client that sent its last request and shut its side down was
// never noticed.
TEST(Server, ClientThatEndedBeforeItsRequestStartsIsNoticed) {
  std::mutex mu;
  std::condition_variable cv;
  bool sent = false;
  bool cancelled = false;
  bool done = false;
  TestServer server([&](ResponseWriter& w, Request& r) {
    if (r.path == "/first") {
      // The next request and the end of the stream come in meanwhile; the
      // pause lets the watcher see the end before the next request starts.
      std::unique_lock lock(mu);
      // Waits until the second request and the half-close are both sent before answering the
      // first.
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return sent; });
      lock.unlock();
      // The pause gives the server time to see the end of the stream while no request is running.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      answerText(w, r.path);
      return;
    }
    // Held in an optional so it can be removed before done is set, while the test's locals still
    // exist.
    std::optional<CancelHook<std::function<void()>>> hook;
    hook.emplace(r.cancel, [&] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    // True only if cancellation was seen within 20 seconds.
    cancelled = cv.wait_for(lock, std::chrono::seconds(20), [&] { return r.cancel->cancelled(); });
    // mu is released before removing the hook, since the hook's callback takes mu itself.
    lock.unlock();
    hook.reset();
    lock.lock();
    done = true;
    cv.notify_all();
  });
  RawConn conn(server.port());
  conn.send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n");
  conn.send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
  // The end of the stream follows the second request directly, so it arrives while /first is still
  // running.
  conn.shutdownWrite();
  {
    std::lock_guard lock(mu);
    sent = true;
  }
  cv.notify_all();
  EXPECT_EQ(bodyOf(conn.readResponse()), "/first");
  std::unique_lock lock(mu);
  // Waits longer than the handler's own 20-second bound, so done is set even when cancellation
  // never comes.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(25), [&] { return done; }));
  EXPECT_TRUE(cancelled);
}

TEST(Server, PipelinedBytesDoNotCancel) {
  std::atomic<bool> cancelledEarly{false};
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  bool nextSent = false;
  TestServer server([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      std::unique_lock lock(m);
      started = true;
      cv.notify_all();
      // The next request's bytes are in while this one runs ...
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return nextSent; });
      // ... and a cancellation they wrongly caused would come now.
      cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return r.cancel->cancelled(); });
      if (r.cancel->cancelled()) cancelledEarly = true;
    }
    answerText(w, r.path);
  });
  RawConn conn(server.port());
  conn.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return started; }));
  }
  // Sent only once /slow is running, so these bytes arrive during the handler.
  conn.send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  {
    std::lock_guard lock(m);
    nextSent = true;
  }
  cv.notify_all();
  EXPECT_EQ(bodyOf(conn.readResponse()), "/slow");
  EXPECT_EQ(bodyOf(conn.readResponse()), "/next");
  EXPECT_FALSE(cancelledEarly.load());
}

TEST(Server, UnreadRequestBodies) {
  TestServer server([](ResponseWriter& w, Request&) { answerText(w, "ignored the body"); });
  {
    // A small rest is dropped and the connection kept.
    RawConn conn(server.port());
    // The whole 1000-byte body arrives but is never read; the server discards it and keeps the
    // connection.
    conn.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x'));
    std::string response = conn.readResponse();
    EXPECT_EQ(fieldOf(response, "Connection"), "");
    conn.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(bodyOf(conn.readResponse()), "ignored the body");
  }
  {
    // 256 KiB or more left: "Connection: close", and the connection closes.
    RawConn conn(server.port());
    // 262144 bytes (256 KiB) are declared but only 5 sent, so the server closes rather than wait
    // for the rest.
    conn.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 262144\r\n\r\nstart");
    std::string response = conn.readResponse();
    EXPECT_EQ(fieldOf(response, "Connection"), "close");
    EXPECT_TRUE(conn.closedByPeer());
  }
  {
    // A chunked body longer than 256 KiB likewise.
    RawConn conn(server.port());
    // Each chunk holds 0x10000 = 65536 bytes, so five give 327680 bytes, above 262144. No last
    // chunk is sent.
    std::string chunk = std::string("10000\r\n") + std::string(0x10000, 'c') + "\r\n";
    std::string body;
    for (int i = 0; i < 5; ++i) body += chunk;
    conn.send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + body);
    std::string response = conn.readResponse();
    EXPECT_EQ(fieldOf(response, "Connection"), "close");
    EXPECT_TRUE(conn.closedByPeer());
  }
}

// A handler that completes its answer itself gets the same bytes out as one
// that returns, and can write nothing after.
TEST(Server, HandlerCompletingItsAnswerFramesItAsOnReturn) {
  struct Case {
    const char* name;
    std::function<void(ResponseWriter&)> answer;
  };
  const Case cases[] = {
      {"short: an exact length", [](ResponseWriter& w) { answerText(w, "short"); }},
      {"long: chunked", [](ResponseWriter& w) { answerText(w, std::string(3000, 'l')); }},
      {"trailers", [](ResponseWriter& w) {
         w.header().set("Trailer", "X-Sum");
         answerText(w, "body");
         w.trailer().set("X-Sum", "abc");
       }},
      {"no body", [](ResponseWriter& w) { w.writeHeader(204); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Indexed by finish, so answers[0] is the plain return and answers[1] is the explicit finish.
    std::string answers[2];
    for (bool finish : {false, true}) {
      // A fresh server per variant keeps their connections apart.
      TestServer server([&](ResponseWriter& w, Request&) {
        c.answer(w);
        if (!finish) return;
        w.finish();
        // Once finished, writes fail, and a second finish must change no byte on the wire.
        EXPECT_FALSE(w.write("late", 4).ok());
        w.finish();
      });
      RawConn conn(server.port());
      conn.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
      answers[finish] = withoutDate(conn.readResponse());
      conn.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
      // A second request on the same connection must get the same answer, showing finish kept the
      // connection reusable.
      EXPECT_EQ(withoutDate(conn.readResponse()), answers[finish]) << "the connection is kept";
    }
    EXPECT_EQ(answers[1], answers[0]);
  }
}

// A handler may complete its answer while a read of the request body, in a
// task of its own, still waits on the client: with 256 KiB or more of the
// body left, the answer goes at once and closes the connection.
TEST(Server, CompletedAnswerGoesWhileABodyReadWaits) {
  std::atomic<long> reader{0};
  TestServer server([&](ResponseWriter& w, Request& r) {
    std::mutex mu;
    std::condition_variable cv;
    size_t got = 0;
    // The body is read on another thread, which stops on a read error or a zero count.
    std::thread read([&] {
      reader = testtasks::taskId();
      char buf[4096];
      for (;;) {
        auto n = r.body->read(buf, sizeof buf);
        if (!n || *n == 0) return;
        std::lock_guard lock(mu);
        got += *n;
        cv.notify_all();
      }
    });
    {
      std::unique_lock lock(mu);
      // All 1000 sent bytes have been read, so the next read blocks waiting for the client.
      cv.wait(lock, [&] { return got == 1000; });
    }
    testtasks::waitUntilBlocked(reader);  // in its next read
    w.writeHeader(413);
    (void)w.write("too large", 9);
    // finish sends the answer while the reader is still blocked. 999000 bytes remain, above 256
    // KiB, so it carries Connection: close.
    w.finish();
    // The handler cannot return until the reader ends, which happens only when the client
    // half-closes.
    read.join();
  });
  RawConn conn(server.port());
  conn.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'b'));
  std::string response = conn.readResponse();
  EXPECT_EQ(response.substr(0, 12), "HTTP/1.1 413");
  EXPECT_EQ(fieldOf(response, "Connection"), "close");
  EXPECT_EQ(bodyOf(response), "too large");
  conn.shutdownWrite();  // the read ends, and with it the handler
  EXPECT_TRUE(conn.closedByPeer());
}

TEST(Server, TakeOverHandsTheConnectionAndItsBufferedBytes) {
  TestServer server([](ResponseWriter& w, Request&) {
    // The handler takes over the raw stream plus any bytes already buffered past the request head,
    // here "early".
    std::unique_ptr<TakenOver> t = w.takeOver();
    ASSERT_TRUE(t);
    EXPECT_EQ(w.takeOver(), nullptr) << "once per connection";
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\n\r\nbuffered=" + t->buffered + "\n";
    EXPECT_TRUE(t->stream->writeAll(reply.data(), reply.size()).ok());
    char buf[16];
    // A failed read gives a negative count, which is clamped to 0 for the echo.
    ssize_t n = countOf(t->stream->read(buf, sizeof buf));
    std::string echo = "more=" + std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))) + "\n";
    EXPECT_TRUE(t->stream->writeAll(echo.data(), echo.size()).ok());
    // After the takeover the response writer refuses output.
    EXPECT_FALSE(w.write("x", 1).ok());
    // Closing the stream ends the client's readAll.
    t->stream->close();
  });
  RawConn conn(server.port());
  conn.send("GET / HTTP/1.1\r\nHost: h\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\nearly");
  // readUntil stops at "early\n", leaving later bytes for the next read.
  EXPECT_EQ(conn.readUntil("early\n"), "HTTP/1.1 101 Switching Protocols\r\n\r\nbuffered=early\n");
  conn.send("late");
  EXPECT_EQ(conn.readAll(), "more=late\n");
}

TEST(Server, ServingEndsWithTheListener) {
  auto server = std::make_unique<TestServer>([](ResponseWriter&, Request&) {});
  RawConn conn(server->port());
  conn.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(conn.readResponse().substr(0, 15), "HTTP/1.1 200 OK");
  // Closing the listener makes serve return, and it must report a non-empty error text.
  std::string error = server->stop();
  EXPECT_FALSE(error.empty());
  // The connection accepted before the end is still served.
  conn.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // The connection accepted before the stop is still answered after it.
  EXPECT_EQ(conn.readResponse().substr(0, 15), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace brindlow::http
