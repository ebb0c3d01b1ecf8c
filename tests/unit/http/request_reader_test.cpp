/*
 * Drives readRequestHead over heads held in memory and checks each outcome. Rejected heads must
 * yield an exact fixed answer, while heads that end or fail before the request line completes
 * close with no answer. The head budget of kMaxRequestHeadBytes holds to the byte, and accepted
 * heads fill the Request fields, body kind and flags. The third argument of readRequestHead, set
 * only after a POST, lets a few stray line ends before the request line be skipped.
 */
#include "platform/http/request_reader.h"

#include <gtest/gtest.h>

#include "unit/http/memory_stream.h"

namespace brindlow::http {
namespace {

using testing::MemoryStream;

// The bare 400 answer, given when no reason is attached; its body is the status text alone.
const std::string kPlain400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";

// Builds a plain-text answer marked Connection: close whose body repeats the status text, reason
// included.
std::string answer(const std::string& status) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + status;
}

TEST(RequestReader, FixedAnswersByteForByte) {
  struct Case {
    const char* name;
    std::string head;
    std::string answer;
  };
  // Missing or malformed Host, bad field names and bad values get a 400 with a reason, while two
  // Host fields, bad versions, methods, targets, field lines and lengths get the bare 400. An
  // unsupported or repeated Transfer-Encoding gets 501, and major versions 0 and 2 get 505. A head
  // ending after a complete request line is rejected, unlike one ending inside it.
  const Case cases[] = {
      {"missing host", "GET / HTTP/1.1\r\n\r\n", answer("400 Bad Request: missing required Host header")},
      {"missing host 1.2", "GET / HTTP/1.2\r\n\r\n", answer("400 Bad Request: missing required Host header")},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", kPlain400},
      {"malformed host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", answer("400 Bad Request: malformed Host header")},
      {"host with slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", answer("400 Bad Request: malformed Host header")},
      {"name with space", "GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n",
       answer("400 Bad Request: invalid header name")},
      {"empty name", "GET / HTTP/1.1\r\nHost: a\r\n: x\r\n\r\n", answer("400 Bad Request: invalid header name")},
      {"control byte in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n",
       answer("400 Bad Request: invalid header value")},
      {"DEL in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x7fz\r\n\r\n", answer("400 Bad Request: invalid header value")},
      {"gzip coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "Unsupported transfer encoding"},
      {"two codings", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "Unsupported transfer encoding"},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n",
       answer("505 HTTP Version Not Supported: unsupported protocol version")},
      {"HTTP/0.9 form", "GET / HTTP/0.9\r\nHost: a\r\n\r\n",
       answer("505 HTTP Version Not Supported: unsupported protocol version")},
      {"HTTP/1.10", "GET / HTTP/1.10\r\nHost: a\r\n\r\n", kPlain400},
      {"lower-case version", "GET / http/1.1\r\nHost: a\r\n\r\n", kPlain400},
      {"no version", "GET /\r\nHost: a\r\n\r\n", kPlain400},
      {"bad method", "G@T / HTTP/1.1\r\nHost: a\r\n\r\n", kPlain400},
      {"empty request line", "\r\nHost: a\r\n\r\n", kPlain400},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", kPlain400},
      {"relative target", "GET foo HTTP/1.1\r\nHost: a\r\n\r\n", kPlain400},
      {"control byte in target", "GET /\x01 HTTP/1.1\r\nHost: a\r\n\r\n", kPlain400},
      {"bad port", "GET http://h:x/ HTTP/1.1\r\nHost: a\r\n\r\n", kPlain400},
      {"line without colon", "GET / HTTP/1.1\r\nHost: a\r\nnocolon\r\n\r\n", kPlain400},
      {"fold first", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", kPlain400},
      {"bad length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\n", kPlain400},
      {"negative length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", kPlain400},
      {"empty length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: \r\n\r\n", kPlain400},
      {"differing lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", kPlain400},
      {"end inside the head", "GET / HTTP/1.1\r\nHost: a\r\n", kPlain400},
      {"end after request line", "GET / HTTP/1.1\r\n", kPlain400},
  };
  for (const Case& c : cases) {
    MemoryStream s(c.head);
    BufferedReader in(s);
    Request req;
    // false means no POST came before, so no leading line end is skipped.
    HeadResult r = readRequestHead(in, req, false);
    EXPECT_EQ(r.outcome, HeadOutcome::Rejected) << c.name;
    EXPECT_EQ(r.answer, c.answer) << c.name;
  }
  // The byte sizes of both fixed answers are pinned, so any change to their text shows up here.
  EXPECT_EQ(kPlain400.size(), 103u);
  EXPECT_EQ(kTooLargeAnswer.size(), 143u);
}

TEST(RequestReader, QuietCloseBeforeTheRequestLineEnds) {
  // An empty stream, a partial request line and a full request line without its line end all give
  // Closed with no answer.
  for (std::string head : {"", "GET / HTT", "GET / HTTP/1.1"}) {
    MemoryStream s(head);
    BufferedReader in(s);
    Request req;
    EXPECT_EQ(readRequestHead(in, req, false).outcome, HeadOutcome::Closed) << head;
  }
  // A read failure, even after a complete request line and a field, is Closed rather than
  // Rejected.
  MemoryStream failing("GET / HTTP/1.1\r\nHost: a\r\n");
  failing.failAtEnd = true;
  BufferedReader in(failing);
  Request req;
  EXPECT_EQ(readRequestHead(in, req, false).outcome, HeadOutcome::Closed) << "a failed read gets no answer";
}

TEST(RequestReader, HeadBudgetIsExact) {
  // A head of exactly 1,052,672 bytes passes; one byte more is too large,
  // however the bytes arrive.
  const std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX-Fill: ";
  const std::string end = "\r\n\r\n";
  // With extra 0 the X-Fill value is sized so the whole head, both final CRLFs included, is
  // exactly kMaxRequestHeadBytes; extra 1 makes it one byte longer.
  for (int extra : {0, 1}) {
    std::string head = start + std::string(kMaxRequestHeadBytes - start.size() - end.size() + extra, 'f') + end;
    // Pieces of 4096, 1000 and the whole head end reads at different places near the limit, and
    // the trailing NEXT gives the reader bytes it must not consume past the budget.
    for (size_t piece : {size_t{4096}, size_t{1000}, head.size()}) {
      MemoryStream s = MemoryStream::split(head + "NEXT", piece);
      BufferedReader in(s);
      Request req;
      HeadResult r = readRequestHead(in, req, false);
      EXPECT_EQ(r.outcome, extra == 0 ? HeadOutcome::Ok : HeadOutcome::TooLarge) << extra << " " << piece;
      EXPECT_LE(s.consumed, static_cast<size_t>(kMaxRequestHeadBytes)) << "no read goes beyond the budget";
    }
  }
  // A request line alone beyond the budget is too large as well.
  MemoryStream s("GET /" + std::string(kMaxRequestHeadBytes, 'a'));
  BufferedReader in(s);
  Request req;
  EXPECT_EQ(readRequestHead(in, req, false).outcome, HeadOutcome::TooLarge);
}

TEST(RequestReader, WhatTheHandlerSees) {
  MemoryStream s(
      "GET /a%20b/c%2Fd?x=1&y=%41 HTTP/1.2\r\nhost: example:80\r\nx-multi: 1\r\nX-Multi: 2\r\n"
      "Pragma: no-cache\r\n\r\n");
  BufferedReader in(s);
  Request req;
  HeadResult r = readRequestHead(in, req, false);
  ASSERT_EQ(r.outcome, HeadOutcome::Ok);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/a%20b/c%2Fd?x=1&y=%41");
  // path is decoded, with %2F becoming a slash; rawPath keeps the sent form and rawQuery stays
  // encoded.
  EXPECT_EQ(req.path, "/a b/c/d");
  EXPECT_EQ(req.rawPath, "/a%20b/c%2Fd");
  EXPECT_EQ(req.rawQuery, "x=1&y=%41");
  EXPECT_EQ(req.proto, "HTTP/1.2");
  EXPECT_EQ(req.protoMajor, 1);
  EXPECT_EQ(req.protoMinor, 2);
  EXPECT_EQ(req.host, "example:80");
  // The Host value moves into req.host and is removed from the header map.
  EXPECT_FALSE(req.header.has("Host"));
  EXPECT_EQ(req.header.values("X-Multi"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(req.header.value("Cache-Control"), "no-cache");
  // With neither Content-Length nor Transfer-Encoding there is no body and the length is 0.
  EXPECT_EQ(req.contentLength, 0);
  EXPECT_EQ(r.body, BodyKind::None);
}

TEST(RequestReader, Variants) {
  struct Case {
    const char* name;
    std::string head;
    std::function<void(const Request&, const HeadResult&)> check;
  };
  const Case cases[] = {
      {"escaped path stays as sent only when it differs", "GET /plain/path HTTP/1.1\r\nHost: a\r\n\r\n",
       [](const Request& r, const HeadResult&) {
         EXPECT_EQ(r.path, "/plain/path");
         // rawPath stays empty when decoding changes nothing.
         EXPECT_EQ(r.rawPath, "");
       }},
      {"absolute form names the host", "GET http://other:8080/p?q HTTP/1.1\r\nHost: a\r\n\r\n",
       [](const Request& r, const HeadResult&) {
         // The authority in an absolute-form target replaces the Host field, and path and query
         // come from the target.
         EXPECT_EQ(r.host, "other:8080");
         EXPECT_EQ(r.path, "/p");
         EXPECT_EQ(r.rawQuery, "q");
       }},
      {"asterisk", "GET * HTTP/1.1\r\nHost: a\r\n\r\n",
       [](const Request& r, const HeadResult&) { EXPECT_EQ(r.path, "*"); }},
      {"connect authority", "CONNECT example.com:443 HTTP/1.1\r\n\r\n",
       [](const Request& r, const HeadResult&) { EXPECT_EQ(r.host, "example.com:443"); }},
      {"1.0 needs no host", "GET / HTTP/1.0\r\n\r\n",
       [](const Request& r, const HeadResult&) { EXPECT_EQ(r.host, ""); }},
      {"chunked in any case", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: ChUnKeD\r\nContent-Length: 5\r\n\r\n",
       [](const Request& r, const HeadResult& h) {
         EXPECT_EQ(h.body, BodyKind::Chunked);
         EXPECT_EQ(r.contentLength, -1);
         EXPECT_FALSE(r.header.has("Content-Length"));
         EXPECT_FALSE(r.header.has("Transfer-Encoding"));
       }},
      {"coding dropped on 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n",
       [](const Request& r, const HeadResult& h) {
         EXPECT_EQ(h.body, BodyKind::Length);
         EXPECT_EQ(r.contentLength, 3);
         EXPECT_FALSE(r.header.has("Transfer-Encoding"));
       }},
      {"same length twice", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 7\r\nContent-Length: 7\r\n\r\n",
       [](const Request& r, const HeadResult& h) {
         EXPECT_EQ(h.body, BodyKind::Length);
         // Equal repeated lengths are accepted and collapse into one field.
         EXPECT_EQ(r.header.values("Content-Length").size(), 1u);
       }},
      {"pragma other case adds nothing", "GET / HTTP/1.1\r\nHost: a\r\nPragma: No-Cache\r\n\r\n",
       [](const Request& r, const HeadResult&) { EXPECT_FALSE(r.header.has("Cache-Control")); }},
      {"pragma kept cache-control", "GET / HTTP/1.1\r\nHost: a\r\nPragma: no-cache\r\nCache-Control: max-age=0\r\n\r\n",
       [](const Request& r, const HeadResult&) {
         EXPECT_EQ(r.header.values("Cache-Control"), (std::vector<std::string>{"max-age=0"}));
       }},
      {"h2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       [](const Request& r, const HeadResult& h) {
         EXPECT_TRUE(h.h2Preface);
         EXPECT_EQ(r.method, "PRI");
         EXPECT_EQ(r.contentLength, -1);
       }},
      {"empty host value passes", "GET / HTTP/1.1\r\nHost:\r\n\r\n",
       [](const Request& r, const HeadResult&) { EXPECT_EQ(r.host, ""); }},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: a\n\n",
       [](const Request& r, const HeadResult&) { EXPECT_EQ(r.host, "a"); }},
  };
  for (const Case& c : cases) {
    MemoryStream s(c.head);
    BufferedReader in(s);
    Request req;
    HeadResult r = readRequestHead(in, req, false);
    ASSERT_EQ(r.outcome, HeadOutcome::Ok) << c.name << ": " << r.answer;
    c.check(req, r);
  }
}

TEST(RequestReader, SkipsAtMostFourLineEndsAfterPost) {
  // After a POST, one CRLF, two CRLFs and four bare LFs before the request line are skipped, but
  // three CRLFs are not.
  for (auto [prefix, ok] : {std::pair{"\r\n", true}, {"\r\n\r\n", true}, {"\n\n\n\n", true}, {"\r\n\r\n\r\n", false}}) {
    MemoryStream s(std::string(prefix) + "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    BufferedReader in(s);
    Request req;
    EXPECT_EQ(readRequestHead(in, req, true).outcome == HeadOutcome::Ok, ok) << prefix;
  }
  // With the flag false, even a single leading CRLF is taken as an empty request line and
  // rejected.
  MemoryStream s("\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n");
  BufferedReader in(s);
  Request req;
  EXPECT_EQ(readRequestHead(in, req, false).outcome, HeadOutcome::Rejected) << "only after a POST";
}

}  // namespace
}  // namespace brindlow::http
