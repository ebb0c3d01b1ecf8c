/*
 * Checks frameResponse and interimHead. frameResponse turns request facts, the handler's status
 * and fields, and a callback that drains unread request body into a response head plus chunking
 * and close decisions, and interimHead builds 1xx heads. Each case compares the full head with its
 * Date value masked, so field order and every added or dropped field are pinned. The drain
 * callback stands in for reading the rest of the request body and returns how that went.
 */
#include "platform/http/response_head.h"

#include <gtest/gtest.h>

namespace brindlow::http {
namespace {

// at + 8 skips the eight bytes of "\r\nDate: ", and the 29 bytes after it become D, so expected
// heads can spell Date: D.
std::string withoutDate(std::string head) {
  size_t at = head.find("\r\nDate: ");
  if (at != std::string::npos) head.replace(at + 8, 29, "D");
  return head;
}

// rest is what the drain callback returns, and chunking and close are the expected Framing flags.
struct Case {
  const char* name;
  RequestFacts req;
  FramingInput in;
  BodyRest rest;
  std::string head;
  bool chunking;
  bool close;
};

RequestFacts http11(std::string_view method = "GET") { return {method, true, false, false}; }
// For HTTP/1.0 the last two flags are always opposite, set from keepAlive.
RequestFacts http10(bool keepAlive, std::string_view method = "GET") {
  return {method, false, keepAlive, !keepAlive};
}

// contentLength is taken from a Content-Length field and trailersAnnounced from a Trailer field,
// so cases only list fields and the derived inputs stay consistent.
FramingInput input(int status, std::initializer_list<std::pair<const char*, const char*>> fields,
                   bool handlerDone, std::string_view first = "") {
  FramingInput in;
  in.status = status;
  for (auto& [n, v] : fields) in.header.add(n, v);
  in.handlerDone = handlerDone;
  in.firstBytes = first;
  if (const std::string* cl = in.header.get("Content-Length")) in.contentLength = std::stoll(*cl);
  in.trailersAnnounced = in.header.has("Trailer");
  return in;
}

TEST(FrameResponse, Rules) {
  // On 1.0, keep-alive holds only while the length is known: a finished handler gets
  // Content-Length from its bytes, and HEAD and 204 need none. An unfinished 1.0 body closes with
  // no Connection field. On 1.1, announced trailers or the handler's own chunked mean chunks. 304
  // drops its body fields, while 204 keeps Content-Type. A TooBig or Failed drain forces
  // Connection: close even over the handler's keep-alive.
  std::vector<Case> cases = {
      {"1.0 keep-alive with a known length", http10(true), input(200, {}, true, "abc"), BodyRest::Done,
       "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 3\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: keep-alive\r\n\r\n",
       false, false},
      {"1.0 keep-alive for HEAD", http10(true, "HEAD"), input(200, {}, false), BodyRest::Done,
       "HTTP/1.0 200 OK\r\nDate: D\r\nConnection: keep-alive\r\n\r\n", false, false},
      {"1.0 keep-alive for 204", http10(true), input(204, {}, false), BodyRest::Done,
       "HTTP/1.0 204 No Content\r\nDate: D\r\nConnection: keep-alive\r\n\r\n", false, false},
      {"1.0 keep-alive but streamed", http10(true), input(200, {}, false, "abc"), BodyRest::Done,
       "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n", false, true},
      {"1.0 closing drops the handler's Connection", http10(false), input(200, {{"Connection", "keep-alive"}}, true),
       BodyRest::Done, "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n", false, true},
      {"1.1 close wanted", {"GET", true, false, true}, input(200, {}, true), BodyRest::Done,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false, true},
      {"handler's close token kept", http11(), input(200, {{"Connection", "Keep-Alive, close"}}, true),
       BodyRest::Done, "HTTP/1.1 200 OK\r\nConnection: Keep-Alive, close\r\nDate: D\r\nContent-Length: 0\r\n\r\n",
       false, true},
      {"switching protocols keeps its fields", {"GET", true, false, true},
       input(101, {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}, false), BodyRest::Done,
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nDate: D\r\n\r\n", false,
       true},
      {"304 loses its body fields", http11(),
       input(304, {{"Content-Type", "a/b"}, {"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}, {"Etag", "x"}},
             true),
       BodyRest::Done, "HTTP/1.1 304 Not Modified\r\nEtag: x\r\nDate: D\r\n\r\n", false, false},
      {"204 keeps Content-Type", http11(), input(204, {{"Content-Type", "a/b"}, {"Content-Length", "3"}}, true),
       BodyRest::Done, "HTTP/1.1 204 No Content\r\nContent-Type: a/b\r\nDate: D\r\n\r\n", false, false},
      {"announced trailers mean chunks", http11(), input(200, {{"Trailer", "X-T"}}, true, "abc"), BodyRest::Done,
       "HTTP/1.1 200 OK\r\nTrailer: X-T\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       true, false},
      {"handler's chunked is the server's", http11(), input(200, {{"Transfer-Encoding", "chunked"}}, false, "abc"),
       BodyRest::Done, "HTTP/1.1 200 OK\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\n", true, false},
      {"large unread body", http11("POST"), input(200, {{"Connection", "keep-alive"}}, true), BodyRest::TooBig,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false, true},
      {"large unread body on 1.0 keep-alive", http10(true, "POST"), input(200, {}, true), BodyRest::TooBig,
       "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false, true},
      {"unreadable body", http11("POST"), input(200, {}, true), BodyRest::Failed,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false, true},
  };
  for (Case& c : cases) {
    bool drained = false;
    // A POST, or any row whose drain is not Done, is told the request has a body, so frameResponse
    // may call the drain.
    bool hasBody = c.rest != BodyRest::Done || c.req.method == "POST";
    c.in.requestHasBody = hasBody;
    Framing f = frameResponse(c.req, std::move(c.in), [&] {
      drained = true;
      return c.rest;
    });
    EXPECT_EQ(withoutDate(f.head), c.head) << c.name;
    EXPECT_EQ(f.chunking, c.chunking) << c.name;
    EXPECT_EQ(f.closeAfterReply, c.close) << c.name;
    // requestBodyLimitHit must be set exactly when the drain reports TooBig.
    EXPECT_EQ(f.requestBodyLimitHit, c.rest == BodyRest::TooBig) << c.name;
    // Rows with an unfinished body must have called the drain; Done rows may or may not call it.
    if (c.rest != BodyRest::Done) {
      EXPECT_TRUE(drained) << c.name;
    }
  }
}

TEST(FrameResponse, BodyIsNotDrainedWhenClosingAnyway) {
  bool drained = false;
  FramingInput in = input(200, {}, true);
  in.requestHasBody = true;
  // With continueUnfinished and a body pending, the reply closes instead of draining, and the head
  // must carry Connection: close.
  in.continueUnfinished = true;
  Framing f = frameResponse(http11("PUT"), std::move(in), [&] {
    drained = true;
    return BodyRest::Done;
  });
  EXPECT_FALSE(drained) << "a client waiting for 100 Continue would never send it";
  EXPECT_TRUE(f.closeAfterReply);
  EXPECT_NE(f.head.find("\r\nConnection: close\r\n"), std::string::npos);
}

TEST(FrameResponse, InterimHeadsLeaveLengthFieldsOut) {
  Header h;
  h.add("Link", "<a>");
  h.add("Content-Length", "5");
  h.add("Transfer-Encoding", "chunked");
  // Content-Length and Transfer-Encoding are left out of 1xx heads while other fields stay, and no
  // Date is added.
  EXPECT_EQ(interimHead(http11(), 103, h), "HTTP/1.1 103 Early Hints\r\nLink: <a>\r\n\r\n");
  // The status line follows the request's version, and an empty header gives just the blank line.
  EXPECT_EQ(interimHead(http10(false), 102, Header()), "HTTP/1.0 102 Processing\r\n\r\n");
}

}  // namespace
}  // namespace brindlow::http
