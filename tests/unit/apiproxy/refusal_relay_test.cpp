/*
 * Tests relayRefusal, which copies an answer read from the server to the client stream:
 * readAnswerHead takes the head, relayRefusal writes a fresh head and then the body. MemoryStream
 * plays both ends: the server side is preloaded with bytes, and the client side collects what is
 * written. Its failAtEnd and failWrites switches make a read past the preloaded bytes, or any
 * write, fail.
 */
#include "platform/apiproxy/refusal_relay.h"

#include <gtest/gtest.h>

#include "unit/http/memory_stream.h"

namespace brindlow::apiproxy {
namespace {

using http::testing::MemoryStream;

// The answer as the local client receives it, and the relay's failure text.
std::pair<std::string, std::string> relay(const std::string& fromServer, const std::string& method = "GET",
                                          bool failAtEnd = false) {
  // With failAtEnd set, reading past the preloaded bytes fails instead of ending the stream.
  MemoryStream server(fromServer);
  server.failAtEnd = failAtEnd;
  http::BufferedReader in(server);
  auto head = readAnswerHead(in);
  EXPECT_TRUE(head.ok());
  MemoryStream client("");
  auto relayed = relayRefusal(head.value(), in, client, method);
  return {client.written, relayed.ok() ? "" : relayed.error().message()};
}

// Field names get canonical case, and the framing field moves after the others, with
// Transfer-Encoding ahead of Trailer. A body read to the end of the stream gets "Connection:
// close", HEAD relays no body yet keeps the length, and a missing reason phrase is filled in from
// the status.
TEST(RefusalRelay, FramingWrittenAfresh) {
  struct Case {
    std::string name;
    std::string method;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"length, every field kept", "GET",
       "HTTP/1.1 403 Forbidden\r\nconnection: keep-alive\r\nContent-Length: 4\r\nX-A: 1\r\n\r\nnope",
       "HTTP/1.1 403 Forbidden\r\nConnection: keep-alive\r\nX-A: 1\r\nContent-Length: 4\r\n\r\nnope"},
      {"chunked, trailers after the last chunk", "GET",
       "HTTP/1.1 401 Unauthorized\r\nTrailer: X-T\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n"
       "3\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n"},
      {"until the end of the stream", "GET", "HTTP/1.0 500 Internal Server Error\r\n\r\nall of it",
       "HTTP/1.0 500 Internal Server Error\r\nConnection: close\r\n\r\nall of it"},
      {"HEAD has no body", "HEAD", "HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\n"},
      {"no reason phrase", "GET", "HTTP/1.1 429\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [out, failure] = relay(c.in, c.method);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(out, c.out);
  }
}

// A body cut short by a failed read still reaches the client with the bytes read so far before the
// failure is reported; a failing client write is reported as "write failed".
TEST(RefusalRelay, FailuresAreReported) {
  auto [out, failure] = relay("HTTP/1.1 403 Forbidden\r\nContent-Length: 10\r\n\r\nshort", "GET", true);
  EXPECT_EQ(failure, "read failed");
  EXPECT_EQ(out, "HTTP/1.1 403 Forbidden\r\nContent-Length: 10\r\n\r\nshort");

  MemoryStream server("HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\nno");
  http::BufferedReader in(server);
  auto head = readAnswerHead(in);
  MemoryStream client("");
  client.failWrites = true;
  auto relayed = relayRefusal(head.value(), in, client, "GET");
  ASSERT_FALSE(relayed.ok());
  EXPECT_STREQ(relayed.error().message(), "write failed");
}

}  // namespace
}  // namespace brindlow::apiproxy
