/*
 * Table-driven checks of Http2RequestFields::build. Each case edits a copy of one base request,
 * builds its HTTP/2 header list, renders it one "name: value" line per field and compares the
 * result with the expected block. The first test reuses a single builder across all cases, so a
 * case passes only if nothing from the previous request stays in the list. The second test builds
 * a fresh builder per case and expects the exact error text for requests whose fields an HTTP/2
 * stream cannot carry.
 */
#include "platform/transport/http2_headers.h"

#include <gtest/gtest.h>

#include "platform/base/text.h"

namespace brindlow::transport {
namespace {

// host and hostHeader differ on purpose, so the expected :authority line shows which of the two
// build chose.
OutboundRequest baseRequest() {
  OutboundRequest r;
  r.method = "GET";
  r.scheme = "https";
  r.host = "10.0.0.1:6443";
  r.hostHeader = "api.example:6443";
  r.path = "/api/v1/pods";
  return r;
}

// The block as it goes on the wire: nghttp2 lower-cases the names as it
// copies them into its frame.
std::string render(const std::vector<Http2Field>& fields) {
  std::string out;
  for (const auto& f : fields) out += lowerAscii(f.name) + ": " + std::string(f.value) + "\n";
  return out;
}

// Cases run in array order against one builder, so each expected block also proves the previous
// case's extra fields were cleared.
TEST(Http2RequestFields, Table) {
  struct Case {
    const char* name;
    std::function<void(OutboundRequest&)> change;
    bool gzip;
    std::string want;
  };
  const Case cases[] = {
      {"plain GET", [](OutboundRequest&) {}, false,
       ":method: GET\n:scheme: https\n:authority: api.example:6443\n:path: /api/v1/pods\n"},
      {"query and gzip",
       [](OutboundRequest& r) {
         // The raw query is appended to the path after a '?' and stays percent-encoded exactly as
         // given.
         r.rawQuery = "watch=1&labelSelector=a%3Db";
         r.header.add("Accept", "application/json");
       },
       true,
       ":method: GET\n:scheme: https\n:authority: api.example:6443\n:path: /api/v1/pods?watch=1&labelSelector=a%3Db\n"
       "accept: application/json\naccept-encoding: gzip\n"},
      {"authority falls back to host, empty path to /",
       [](OutboundRequest& r) {
         r.hostHeader = "";
         r.path = "";
       },
       false, ":method: GET\n:scheme: https\n:authority: 10.0.0.1:6443\n:path: /\n"},
      {"connection-specific fields dropped, names lower-cased, order kept",
       [](OutboundRequest& r) {
         // Of the ten fields added here, only the two X-B fields and Authorization survive.
         // Same-named fields are not merged, and they keep their positions around Authorization.
         r.header.add("Connection", "close");
         r.header.add("Keep-Alive", "5");
         r.header.add("Proxy-Connection", "keep-alive");
         r.header.add("Transfer-Encoding", "chunked");
         r.header.add("Upgrade", "h2c");
         // Host and Content-Length in the header map are dropped as well: :authority comes from
         // hostHeader, and any content-length line comes from the request's body fields.
         r.header.add("Host", "evil.example");
         r.header.add("Content-Length", "99");
         r.header.add("X-B", "2");
         r.header.add("Authorization", "Bearer t");
         r.header.add("X-B", "3");
       },
       false,
       ":method: GET\n:scheme: https\n:authority: api.example:6443\n:path: /api/v1/pods\n"
       "x-b: 2\nauthorization: Bearer t\nx-b: 3\n"},
      {"Te only as trailers",
       [](OutboundRequest& r) { r.header.add("Te", "deflate, Trailers"); }, false,
       ":method: GET\n:scheme: https\n:authority: api.example:6443\n:path: /api/v1/pods\nte: trailers\n"},
      {"Te without trailers dropped", [](OutboundRequest& r) { r.header.add("Te", "gzip"); }, false,
       ":method: GET\n:scheme: https\n:authority: api.example:6443\n:path: /api/v1/pods\n"},
      {"known body length",
       [](OutboundRequest& r) {
         static http::BodyReader* fake = reinterpret_cast<http::BodyReader*>(0x1);
         r.method = "POST";
         r.body = fake;
         // A non-null body with contentLength 42 yields "content-length: 42". In the next case, -1
         // yields no length field at all.
         r.contentLength = 42;
       },
       false, ":method: POST\n:scheme: https\n:authority: api.example:6443\n:path: /api/v1/pods\ncontent-length: 42\n"},
      {"unknown body length: none announced",
       [](OutboundRequest& r) {
         static http::BodyReader* fake = reinterpret_cast<http::BodyReader*>(0x1);
         r.method = "POST";
         r.body = fake;
         r.contentLength = -1;
       },
       false, ":method: POST\n:scheme: https\n:authority: api.example:6443\n:path: /api/v1/pods\n"},
      {"empty PUT announces 0", [](OutboundRequest& r) { r.method = "PUT"; }, false,
       ":method: PUT\n:scheme: https\n:authority: api.example:6443\n:path: /api/v1/pods\ncontent-length: 0\n"},
      {"empty DELETE announces nothing", [](OutboundRequest& r) { r.method = "DELETE"; }, false,
       ":method: DELETE\n:scheme: https\n:authority: api.example:6443\n:path: /api/v1/pods\n"},
  };
  // One list for every case, as a connection reuses it: nothing of an
  // earlier request may stay behind.
  Http2RequestFields fields;
  // SCOPED_TRACE adds the case name to any failure reported inside this iteration.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutboundRequest r = baseRequest();
    c.change(r);
    auto built = fields.build(r, c.gzip);
    // ASSERT returns from the whole test body, so a failed build skips every remaining case.
    ASSERT_TRUE(built.ok()) << built.error().message();
    // render lower-cases the names, so this comparison checks field order and values, not the case
    // build produced.
    EXPECT_EQ(render(fields.fields()), c.want);
  }
}

// Each case here must make build fail, and the message must name the offending field, authority or
// path.
TEST(Http2RequestFields, RefusesWhatHttp2CannotCarry) {
  struct Case {
    const char* name;
    std::function<void(OutboundRequest&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"line feed in a value", [](OutboundRequest& r) { r.header.add("X-Token", "a\r\nInjected: 1"); },
       "http2: invalid header field value for \"X-Token\""},
      {"NUL in a value", [](OutboundRequest& r) { r.header.add("X-A", std::string("a\0b", 3)); },
       "http2: invalid header field value for \"X-A\""},
      {"separator in a name", [](OutboundRequest& r) { r.header.add("X(Bad)", "v"); },
       "http2: invalid header field name \"X(Bad)\""},
      {"no authority at all",
       [](OutboundRequest& r) {
         r.hostHeader = "";
         r.host = "";
       },
       "http2: invalid request authority \"\""},
      {"line feed in the path", [](OutboundRequest& r) { r.path = "/a\nb"; }, "http2: invalid request path \"/a\\nb\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutboundRequest r = baseRequest();
    c.change(r);
    // A fresh builder per case, so a failure in one case cannot carry state into the next.
    Http2RequestFields fields;
    auto built = fields.build(r, false);
    ASSERT_FALSE(built.ok());
    // The expected texts quote the offending name or value, with a control character shown
    // escaped, as in "/a\nb".
    EXPECT_STREQ(built.error().message(), c.error);
  }
}

}  // namespace
}  // namespace brindlow::transport
