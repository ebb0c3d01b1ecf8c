/*
 * Checks how an upgrade request is written and how its answer is read. The request head is built
 * from an outbound request, and the body and trailer are sent after it. The answer's status line
 * and fields are parsed while its body stays in the reader's buffer. Each case compares exact
 * bytes or exact error texts.
 */
#include "platform/apiproxy/upgrade_exchange.h"

#include <gtest/gtest.h>

#include "unit/apiproxy/fakes.h"
#include "unit/http/memory_stream.h"

namespace brindlow::apiproxy {
namespace {

using http::testing::MemoryStream;

// Builds a request with a fixed target and a Host of api:6443, adding the given fields in order.
// The length is -1 for an unknown length and 0 for an empty body.
transport::OutboundRequest request(std::vector<http::Header::Field> fields, int64_t length = 0,
                                   std::string method = "GET") {
  transport::OutboundRequest r;
  r.method = std::move(method);
  r.scheme = "https";
  r.host = "api:6443";
  r.hostHeader = "api:6443";
  r.path = "/base/api/v1/x";
  r.rawQuery = "watch=1";
  for (const auto& [n, v] : fields) r.header.add(n, v);
  r.contentLength = length;
  return r;
}

TEST(UpgradeRequestHead, UserAgentFramingAndFieldOrder) {
  struct Case {
    std::string name;
    transport::OutboundRequest req;
    bool hasQuery;
    std::string head;
  };
  const std::string line = "GET /base/api/v1/x?watch=1 HTTP/1.1\r\nHost: api:6443\r\n";
  // The expected heads start with the request line and Host, then User-Agent, then the other
  // fields in their given order; Content-Length and Transfer-Encoding are written only from the
  // length, never copied from the client's fields.
  const Case cases[] = {
      {"no User-Agent: our own; hop-by-hop fields stay",
       request({{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"X-Forwarded-For", "127.0.0.1"}}), true,
       line + "User-Agent: brindlow-k8s-proxy\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
              "X-Forwarded-For: 127.0.0.1\r\n\r\n"},
      {"an empty User-Agent: no line", request({{"User-Agent", ""}, {"Connection", "Upgrade"}}), true,
       line + "Connection: Upgrade\r\n\r\n"},
      {"the client's User-Agent, first of its values",
       request({{"Connection", "Upgrade"}, {"User-Agent", "kubectl/1.30"}, {"User-Agent", "other"}}), true,
       line + "User-Agent: kubectl/1.30\r\nConnection: Upgrade\r\n\r\n"},
      {"framing written afresh from the length",
       request({{"Content-Length", "99"}, {"Transfer-Encoding", "chunked"}, {"User-Agent", "u"}}, 5), true,
       line + "User-Agent: u\r\nContent-Length: 5\r\n\r\n"},
      {"unknown length goes chunked with the client's Trailer",
       request({{"Trailer", "X-Sum"}, {"User-Agent", "u"}}, -1), true,
       line + "User-Agent: u\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"},
      {"an empty POST says so", request({{"User-Agent", "u"}}, 0, "POST"), true,
       "POST /base/api/v1/x?watch=1 HTTP/1.1\r\nHost: api:6443\r\nUser-Agent: u\r\nContent-Length: 0\r\n\r\n"},
      {"line breaks inside values cannot start a field", request({{"User-Agent", "u"}, {"X-A", "1\r\nX-B: 2"}}),
       true, line + "User-Agent: u\r\nX-A: 1  X-B: 2\r\n\r\n"},
  };
  // In the line-break case, CR and LF each become a space, so "1\r\nX-B: 2" is written as "1  X-B:
  // 2" with two spaces and stays one field.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(upgradeRequestHead(c.req, c.hasQuery), c.head);
  }
  auto empty = request({{"User-Agent", "u"}});
  empty.rawQuery.clear();
  // With hasQuery set, an empty raw query still leaves a lone "?"; without it the path ends bare.
  // The 28 and 27 characters cover exactly the request line up to HTTP/1.1.
  EXPECT_EQ(upgradeRequestHead(empty, true).substr(0, 28), "GET /base/api/v1/x? HTTP/1.1");
  EXPECT_EQ(upgradeRequestHead(empty, false).substr(0, 27), "GET /base/api/v1/x HTTP/1.1");
}

TEST(SendUpgradeRequest, BodiesAndFailures) {
  {
    MemoryStream out("");
    testing::StringBody body("hello");
    auto r = request({{"User-Agent", "u"}}, 5, "POST");
    r.body = &body;
    // With a known length, the body follows the blank line as it is, with no chunk framing.
    ASSERT_TRUE(sendUpgradeRequest(out, r, false, {}).ok());
    EXPECT_EQ(out.written.substr(out.written.find("\r\n\r\n") + 4), "hello");
  }
  {
    MemoryStream out("");
    testing::StringBody body(std::string(40000, 'b'));
    auto r = request({{"User-Agent", "u"}}, -1, "POST");
    r.body = &body;
    http::Header trailer;
    trailer.add("X-Sum", "42");
    ASSERT_TRUE(sendUpgradeRequest(out, r, false, trailer).ok());
    std::string sent = out.written.substr(out.written.find("\r\n\r\n") + 4);
    // An unknown length sends chunks. 8000 is hex for 32768, so the 40000 bytes go as one
    // 32768-byte chunk and then the rest. The end is the zero chunk carrying the X-Sum trailer and
    // the final blank line, 18 bytes in all.
    EXPECT_EQ(sent.substr(0, 6), "8000\r\n");
    EXPECT_EQ(sent.substr(sent.size() - 18), "\r\n0\r\nX-Sum: 42\r\n\r\n");
  }
  {
    MemoryStream out("");
    testing::StringBody body("abc");
    auto r = request({}, 5, "POST");
    r.body = &body;
    // A declared length of 5 with a 3-byte body is an error rather than a short send.
    auto sent = sendUpgradeRequest(out, r, false, {});
    ASSERT_FALSE(sent.ok());
    EXPECT_STREQ(sent.error().what(), "http: ContentLength=5 with Body length 3");
  }
  {
    MemoryStream out("");
    out.failWrites = true;
    auto sent = sendUpgradeRequest(out, request({}), false, {});
    ASSERT_FALSE(sent.ok());
    EXPECT_STREQ(sent.error().what(), "write failed");
  }
}

TEST(ReadAnswerHead, ErrorsOfHeadsThatDoNotParse) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected EOF"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n", "unexpected EOF"},
      {"HTTP/1.1 10", "unexpected EOF"},
      {"nonsense\r\n\r\n", "malformed HTTP response \"nonsense\""},
      {"HTTP/1.1 1O1 Switching\r\n\r\n", "malformed HTTP status code \"1O1\""},
      {"HTTP/x 101 Switching\r\n\r\n", "malformed HTTP version \"HTTP/x\""},
      {"HTTP/1.1 101 Switching\r\nno colon here\r\n\r\n", "malformed MIME header line: no colon here"},
  };
  for (const auto& [input, text] : cases) {
    SCOPED_TRACE(input);
    auto s = MemoryStream::split(input, 1);
    http::BufferedReader in(s);
    auto head = readAnswerHead(in);
    ASSERT_FALSE(head.ok());
    EXPECT_EQ(head.error().what(), text);
  }
  // failAtEnd makes the read after the data fail, so the error is the read failure and not the
  // unexpected EOF seen above.
  MemoryStream failing("HTTP/1.1 101");
  failing.failAtEnd = true;
  http::BufferedReader in(failing);
  auto head = readAnswerHead(in);
  ASSERT_FALSE(head.ok());
  EXPECT_STREQ(head.error().what(), "read failed");
}

TEST(ReadAnswerHead, StatusAndFieldsWithTheBodyLeftUnread) {
  MemoryStream s("HTTP/1.0 403 Forbidden\r\ncontent-type: text/plain\r\nContent-Length: 4\r\n\r\nnope");
  http::BufferedReader in(s);
  auto head = readAnswerHead(in);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head.value().status.code, 403);
  EXPECT_EQ(head.value().status.minor, 0);
  EXPECT_EQ(head.value().status.status, "403 Forbidden");
  // The field was sent as content-type, so this lookup ignores case.
  EXPECT_EQ(head.value().header.value("Content-Type"), "text/plain");
  // Only the head is consumed; the four body bytes are still buffered for the caller.
  EXPECT_EQ(std::string(in.buffered()), "nope");
}

}  // namespace
}  // namespace brindlow::apiproxy
