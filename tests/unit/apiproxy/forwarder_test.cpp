/*
 * Drives Forwarder through its two entry points: outboundRequest, which builds the transport
 * request from an inbound one, and serve, which sends it through a round tripper and writes the
 * answer to a RecordingWriter. FakeRoundTripper records each outbound request in seen and returns
 * a scripted answer or error, so a test can check both what left and what the client got.
 * Locations are built through the same parse-then-normalize path as configured addresses, so a
 * base path such as /base ends up joined in front of the request path. The tests that pass a null
 * round tripper call only outboundRequest.
 */
#include "platform/apiproxy/forwarder.h"

#include <gtest/gtest.h>

#include <thread>

#include "unit/apiproxy/fakes.h"
#include "platform/apiproxy/forwarding_location.h"
#include "platform/apiproxy/upgrade_attempt.h"

namespace brindlow::apiproxy {
namespace {

using testing::FakeRoundTripper;
using testing::RecordingWriter;

http::Url location(const std::string& server) {
  return normalizeForwardingLocation(parseForwardingLocation(server).value()).value();
}

using Fields = std::vector<http::Header::Field>;

// The cases show the rules: fields named in any Connection value, empty list items ignored and
// spaces or tabs trimmed, are dropped along with the hop-by-hop set, while
// Upgrade-Insecure-Requests survives despite its prefix. Te is cut to "trailers" and placed after
// the other fields only when some Te value lists it in any case. X-Forwarded-For gathers earlier
// values joined by ", " and ends with the peer address.
TEST(Forwarder, OutboundHeaders) {
  struct Case {
    std::string name;
    Fields in;
    Fields out;  // the outbound fields, in order
  };
  const Case cases[] = {
      {"plain fields pass, X-Forwarded-For added",
       {{"Accept", "application/json"}, {"Authorization", "Bearer t"}, {"Accept-Encoding", "br"}},
       {{"Accept", "application/json"}, {"Authorization", "Bearer t"}, {"Accept-Encoding", "br"},
        {"X-Forwarded-For", "127.0.0.1"}}},
      {"fields named in Connection and hop-by-hop fields go",
       {{"Connection", "keep-alive, X-Trace"}, {"X-Trace", "1"}, {"Keep-Alive", "timeout=5"},
        {"Proxy-Authorization", "Basic x"}, {"Proxy-Connection", "keep-alive"}, {"Trailer", "X"},
        {"Transfer-Encoding", "chunked"}, {"Upgrade-Insecure-Requests", "1"}, {"Proxy-Authenticate", "x"},
        {"Connection", " X-Other ,\t,"}, {"X-Other", "2"}, {"Forwarded", "for=x"}},
       {{"Upgrade-Insecure-Requests", "1"}, {"Forwarded", "for=x"}, {"X-Forwarded-For", "127.0.0.1"}}},
      {"Te trailers is kept as just that",
       {{"Te", "gzip, Trailers"}, {"Te", "deflate"}, {"User-Agent", "kubectl"}},
       {{"User-Agent", "kubectl"}, {"Te", "trailers"}, {"X-Forwarded-For", "127.0.0.1"}}},
      {"Te without trailers goes", {{"Te", "gzip"}}, {{"X-Forwarded-For", "127.0.0.1"}}},
      {"earlier X-Forwarded-For values are joined",
       {{"X-Forwarded-For", "10.0.0.1"}, {"X-Forwarded-For", "10.0.0.2, 10.0.0.3"}},
       {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2, 10.0.0.3, 127.0.0.1"}}},
  };
  // Reused for every case, so each outbound request must be built from that case's fields alone.
  Forwarder f(location("https://api:6443/base"), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r = testing::request("GET", "/api?x=1");
    for (const auto& [n, v] : c.in) r.header.add(n, v);
    transport::OutboundRequest out = f.outboundRequest(r);
    // fields() compares names, values and order, so a field that is moved, renamed or duplicated
    // fails the case.
    EXPECT_EQ(out.header.fields(), c.out);
    EXPECT_EQ(out.scheme, "https");
    EXPECT_EQ(out.host, "api:6443");
    EXPECT_EQ(out.hostHeader, "api:6443");
    // The location's "/base/" and the request's "/api" meet with a single slash; the query is
    // carried apart in rawQuery and never appears in path.
    EXPECT_EQ(out.path, "/base/api");
    EXPECT_EQ(out.rawQuery, "x=1");
    EXPECT_EQ(r.header.fields(), c.in) << "the inbound request must not change";
  }
}

TEST(Forwarder, PeerAddressForms) {
  Forwarder f(location("http://h:1"), nullptr);
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:5000", "127.0.0.1"}, {"[::1]:5000", "::1"}, {"localhost", "localhost"}};
  for (const auto& [addr, ip] : cases) {
    http::Request r = testing::request("GET", "/");
    r.remoteAddr = addr;
    EXPECT_EQ(f.outboundRequest(r).header.value("X-Forwarded-For"), ip);
  }
}

// Three framings: a known length of 5, an unknown length (-1) with a body, and length 0 with no
// body. The round tripper must see the same contentLength, a body only when the inbound request
// had one, the request's own cancellation pointer, and no Connection field.
TEST(Forwarder, BodyAndLengthGoOut) {
  testing::StringBody body("hello");
  struct Case {
    int64_t length;
    bool withBody;
  };
  for (auto c : {Case{5, true}, Case{-1, true}, Case{0, false}}) {
    auto rt = std::make_shared<FakeRoundTripper>([](const transport::OutboundRequest& o) {
      if (o.body) {
        char buf[16];
        // A 16-byte buffer is enough for "hello", so one read must return all 5 bytes.
        auto n = o.body->read(buf, sizeof buf);
        EXPECT_TRUE(n.ok() && *n == 5u);
      }
      return Result<std::unique_ptr<transport::Response>>(testing::answer(201));
    });
    Forwarder f(location("http://h:1"), rt);
    RecordingWriter w;
    http::Request r = testing::request("POST", "/x");
    r.header.add("Connection", "close");
    r.contentLength = c.length;
    if (c.withBody) r.body = &body;
    Cancellation cancel;
    r.cancel = &cancel;
    f.serve(w, r);
    // The round tripper's read drained the body, so it is refilled before the next case sends it
    // again.
    body = testing::StringBody("hello");
    ASSERT_EQ(rt->seen.size(), 1u);
    EXPECT_EQ(rt->seen[0].contentLength, c.length);
    EXPECT_EQ(rt->seen[0].body != nullptr, c.withBody);
    EXPECT_EQ(rt->seen[0].cancel, &cancel);
    EXPECT_FALSE(rt->seen[0].header.has("Connection"));
    EXPECT_EQ(w.status, 201);
  }
}

// Letting the API server's answer go may wait for the request body's sender
// (and so for the client): the local answer of a request with a body is
// complete before that.
TEST(Forwarder, AnswerIsCompleteBeforeTheUpstreamAnswerGoes) {
  // Its destructor copies w.finished into the test's flag, recording whether the local answer was
  // already complete when the upstream answer's body was let go.
  struct WatchedBody : testing::ScriptedBody {
    WatchedBody(RecordingWriter& w, bool& completeAtEnd) : ScriptedBody({{"too large"}}), w(w), end(completeAtEnd) {}
    ~WatchedBody() override { end = w.finished; }
    RecordingWriter& w;
    bool& end;
  };
  for (bool withBody : {true, false}) {
    SCOPED_TRACE(withBody ? "with a body" : "without");
    RecordingWriter w;
    // Starts as the opposite of the expected value, so the check fails in both cases if the
    // upstream body is never destroyed.
    bool completeAtEnd = !withBody;
    auto rt = std::make_shared<FakeRoundTripper>([&](const transport::OutboundRequest&) {
      auto a = testing::answer(413);
      a->body = std::make_unique<WatchedBody>(w, completeAtEnd);
      return Result<std::unique_ptr<transport::Response>>(std::move(a));
    });
    Forwarder f(location("http://h:1"), rt);
    testing::StringBody body("held back");
    http::Request r = testing::request("POST", "/x");
    if (withBody) {
      r.contentLength = 9;
      r.body = &body;
    }
    f.serve(w, r);
    EXPECT_EQ(w.status, 413);
    EXPECT_EQ(w.body, "too large");
    // With a body the local answer is finished before the upstream body goes; without one serve
    // leaves finishing to the server, so finished stays false.
    EXPECT_EQ(completeAtEnd, withBody);
    EXPECT_EQ(w.finished, withBody) << "without a body the server completes it, as ever";
  }
}

// A round-trip error becomes a 500 whose body is the error text plus a newline, sent as nosniff
// plain text; a Content-Length set on the writer beforehand is removed rather than sent with the
// shorter body. stderr gets exactly one line, starting with "E" and carrying the same text after
// "] Error while proxying request: ".
TEST(Forwarder, FailedExchangeGives500AndOneErrorLine) {
  auto rt = std::make_shared<FakeRoundTripper>([](const transport::OutboundRequest&) {
    return Result<std::unique_ptr<transport::Response>>(
        Error("dial tcp 127.0.0.1:1: connect: connection refused"));
  });
  Forwarder f(location("http://127.0.0.1:1"), rt);
  RecordingWriter w;
  w.header().set("Content-Length", "99");
  http::Request r = testing::request("GET", "/api");
  ::testing::internal::CaptureStderr();
  f.serve(w, r);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "dial tcp 127.0.0.1:1: connect: connection refused\n");
  EXPECT_EQ(w.sentHeader.value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sentHeader.value("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.sentHeader.has("Content-Length"));
  // rfind with position 0 returns 0 only when err starts with "E".
  EXPECT_EQ(err.rfind("E", 0), 0u) << err;
  EXPECT_NE(err.find("] Error while proxying request: dial tcp 127.0.0.1:1: connect: connection refused\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

// Interim 1xx answers reach the writer as they arrive, each with only its own fields, even when
// reported from another thread, and the final answer carries none of their fields. The onInterim
// callback kept in late can still be called after serve returns, but must then add nothing.
TEST(Forwarder, InterimAnswersRelayedUntilTheExchangeEnds) {
  std::function<void(int, const http::Header&)> late;
  auto rt = std::make_shared<FakeRoundTripper>([&](const transport::OutboundRequest& o) {
    http::Header hints;
    hints.add("Link", "</a.css>; rel=preload");
    o.onInterim(103, hints);
    http::Header other;
    other.add("X-Step", "2");
    // From another task, as an HTTP/2 connection would.
    std::thread([&] { o.onInterim(102, other); }).join();
    late = o.onInterim;
    auto a = testing::answer(200);
    a->header.add("X-Final", "1");
    return Result<std::unique_ptr<transport::Response>>(std::move(a));
  });
  Forwarder f(location("http://h:1"), rt);
  RecordingWriter w;
  http::Request r = testing::request("GET", "/");
  f.serve(w, r);
  late(103, http::Header());  // after the exchange: dropped

  ASSERT_EQ(w.interims.size(), 2u);
  EXPECT_EQ(w.interims[0].status, 103);
  EXPECT_EQ(w.interims[0].header.value("Link"), "</a.css>; rel=preload");
  EXPECT_EQ(w.interims[1].status, 102);
  EXPECT_FALSE(w.interims[1].header.has("Link"));
  EXPECT_EQ(w.status, 200);
  EXPECT_FALSE(w.sentHeader.has("Link"));
  EXPECT_FALSE(w.sentHeader.has("X-Step"));
  EXPECT_EQ(w.sentHeader.value("X-Final"), "1");
}

// The cases show a case-insensitive substring test on Connection: "xupgradey" counts, "upgrad"
// does not. A matching request goes to the UpgradeAttempt's round tripper and never to the
// ordinary one; since that chain fails here, an upgrade shows as a 500 carrying the error text and
// a newline.
TEST(Forwarder, UpgradeRequestsLeaveTheOrdinaryRoad) {
  const std::pair<std::string, bool> cases[] = {
      {"Upgrade", true}, {"keep-alive, UPGRADE", true}, {"xupgradey", true}, {"keep-alive", false},
      {"upgrad", false}};
  for (const auto& [connection, upgrade] : cases) {
    auto rt = std::make_shared<FakeRoundTripper>([](const transport::OutboundRequest&) {
      return Result<std::unique_ptr<transport::Response>>(testing::answer(200));
    });
    // A failing decoration ends the attempt with its own text.
    auto upgradeChain = std::make_shared<FakeRoundTripper>([](const transport::OutboundRequest&) {
      return Result<std::unique_ptr<transport::Response>>(Error("exec plugin: failed"));
    });
    // The first member of UpgradeSettings is the round tripper used for upgrades; the second is
    // left empty.
    auto attempt = std::make_shared<const UpgradeAttempt>(UpgradeSettings{upgradeChain, {}});
    Forwarder f(location("http://h:1"), rt, attempt);
    RecordingWriter w;
    http::Request r = testing::request("GET", "/api/v1/exec");
    r.header.add("Connection", connection);
    f.serve(w, r);
    EXPECT_EQ(rt->seen.empty(), upgrade) << connection;
    EXPECT_EQ(upgradeChain->seen.size(), upgrade ? 1u : 0u) << connection;
    EXPECT_EQ(w.status, upgrade ? 500 : 200) << connection;
    if (upgrade) {
      EXPECT_EQ(w.body, "exec plugin: failed\n");
    }
  }
}

// The upgrade form keeps every field, Connection, Upgrade, the fields they name and Te included,
// and only appends the peer to X-Forwarded-For. Its path keeps an escaped "/" when the location
// has no path of its own; behind a base path the target is used decoded, so "a%2Fb" becomes "a/b",
// and an empty request path yields the base with its slash.
TEST(Forwarder, UpgradeCopyKeepsEveryFieldAndEscapesBehindALocationPath) {
  struct Case {
    std::string location;
    std::string target;
    std::string path;  // on the request line
  };
  const Case cases[] = {
      {"https://api:6443", "/api/v1/a%2Fb/exec", "/api/v1/a%2Fb/exec"},
      {"https://api:6443/base", "/api/v1/a%2Fb/exec", "/base/api/v1/a/b/exec"},
      {"https://api:6443/base", "/api/x", "/base/api/x"},
      {"https://api:6443/base", "", "/base/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location + " " + c.target);
    Forwarder f(location(c.location), nullptr);
    http::Request r = testing::request("GET", c.target.empty() ? "/" : c.target);
    if (c.target.empty()) r.path.clear();  // what the prefix stage leaves for the prefix itself
    r.header.add("Connection", "Upgrade, X-Trace");
    r.header.add("Upgrade", "websocket");
    r.header.add("X-Trace", "1");
    r.header.add("Te", "gzip");
    r.header.add("X-Forwarded-For", "10.0.0.1");
    transport::OutboundRequest out = f.outboundRequest(r, OutboundKind::Upgrade);
    EXPECT_EQ(out.path, c.path);
    EXPECT_EQ(out.header.fields(), (Fields{{"Connection", "Upgrade, X-Trace"},
                                           {"Upgrade", "websocket"},
                                           {"X-Trace", "1"},
                                           {"Te", "gzip"},
                                           {"X-Forwarded-For", "10.0.0.1, 127.0.0.1"}}));
  }
}

// A status of 99 is treated like a transport failure and answered with 500; stderr is captured
// only to keep that error line out of the test output.
TEST(Forwarder, InvalidStatusFromUpstreamIsAFailedExchange) {
  auto rt = std::make_shared<FakeRoundTripper>([](const transport::OutboundRequest&) {
    return Result<std::unique_ptr<transport::Response>>(testing::answer(99));
  });
  Forwarder f(location("http://h:1"), rt);
  RecordingWriter w;
  http::Request r = testing::request("GET", "/");
  ::testing::internal::CaptureStderr();
  f.serve(w, r);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.status, 500);
}

}  // namespace
}  // namespace brindlow::apiproxy
