// Routing through the whole handler chain: multiplexer, prefix stage and the
// forwarder's choice of path, with a round tripper that records requests.
#include "platform/apiproxy/request_mux.h"

#include <gtest/gtest.h>

#include "unit/apiproxy/fakes.h"
#include "platform/apiproxy/forwarding_location.h"
#include "platform/apiproxy/handler_chain.h"

namespace brindlow::apiproxy {
namespace {

using testing::FakeRoundTripper;
using testing::RecordingWriter;

// What the client was sent, and a copy of every request the chain passed to the round tripper.
struct Served {
  RecordingWriter w;
  std::vector<transport::OutboundRequest> forwarded;
};

// Builds the whole handler chain for a prefix and server address and serves one request through
// it. The round tripper answers 200 to everything, so any other status came from the chain itself;
// protoMinor sets the request's minor HTTP version.
std::unique_ptr<Served> serve(const std::string& prefix, const std::string& server, const std::string& method,
                              const std::string& target, int protoMinor = 1) {
  auto loc = parseForwardingLocation(server);
  EXPECT_TRUE(loc.ok());
  auto norm = normalizeForwardingLocation(loc.value());
  auto rt = std::make_shared<FakeRoundTripper>([](const transport::OutboundRequest&) {
    return Result<std::unique_ptr<transport::Response>>(testing::answer(200));
  });
  auto chain = HandlerChain::build(prefix, norm.value(), rt, nullptr);
  EXPECT_TRUE(chain.ok()) << chain.error().what();
  auto out = std::make_unique<Served>();
  http::Request r = testing::request(method, target);
  r.protoMinor = protoMinor;
  chain.value()->serve(out->w, r);
  out->forwarded = rt->seen;
  return out;
}

// With prefix "/" the target goes out as sent, escapes kept, behind the location's path, and so do
// targets under "/api/" and "/apis/". Any other prefix is matched on the decoded path and
// stripped, and the rest goes out re-escaped from its decoded form. So "a%2Fb" becomes "a/b" while
// "%20" comes back as it was, and an escaped letter still matches: "/clus%74er/x" gives "/x".
TEST(RequestMux, ForwardedPaths) {
  struct Case {
    std::string prefix, server, target, path, query;
  };
  const Case cases[] = {
      {"/", "http://h:1", "/api/v1/namespaces?limit=5", "/api/v1/namespaces", "limit=5"},
      {"/", "http://h:1", "/", "/", ""},
      {"/", "http://h:1/base", "/api/v1", "/base/api/v1", ""},
      {"/", "http://h:1/base", "/", "/base/", ""},
      // An escaped "/" stays escaped unless a longer prefix was removed.
      {"/", "http://h:1", "/api/v1/namespaces/a%2Fb", "/api/v1/namespaces/a%2Fb", ""},
      {"/api/", "http://h:1", "/api/v1/a%2Fb", "/api/v1/a%2Fb", ""},
      {"/cluster/", "http://h:1", "/cluster/api/a%2Fb", "/api/a/b", ""},
      {"/cluster/", "http://h:1", "/cluster/api/v1/pods", "/api/v1/pods", ""},
      {"/cluster/", "http://h:1/base/", "/cluster/", "/base/", ""},
      {"/cluster/", "http://h:1", "/clus%74er/x", "/x", ""},
      {"/api/", "http://h:1", "/api/v1/pods", "/api/v1/pods", ""},
      {"/apis/", "http://h:1", "/apis/apps", "/apis/apps", ""},
      {"/API/", "http://h:1", "/API/v1", "/v1", ""},
      {"/cluster/api/", "http://h:1", "/cluster/api/v1", "/v1", ""},
      {"/café/", "http://h:1", "/caf%C3%A9/x%20y", "/x%20y", ""},
      // A location without a path: other methods and "/"-terminated paths go on.
      {"/", "http://h:1?q", "/api/", "/api/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + " " + c.server + " " + c.target);
    auto s = serve(c.prefix, c.server, "GET", c.target);
    ASSERT_EQ(s->forwarded.size(), 1u) << "status " << s->w.status;
    EXPECT_EQ(s->forwarded[0].path, c.path);
    EXPECT_EQ(s->forwarded[0].rawQuery, c.query);
    EXPECT_EQ(s->w.status, 200);
  }
}

// The chain's own answers, with nothing forwarded: a 301 adding the prefix's slash and keeping the
// query, a 301 to the cleaned path when the target has empty, "." or ".." segments, and a
// plain-text 404 outside the prefix. An escaped "/" never stands in for a slash of the prefix, so
// "/a%2Fb/x" is outside "/a/b/". Only GET gets the HTML link body; HEAD keeps the HTML
// Content-Type without a body, and other methods get neither.
TEST(RequestMux, AnswersOfItsOwn) {
  struct Case {
    std::string prefix, server, method, target;
    int status;
    std::string location, contentType, body;
  };
  const std::string html = "text/html; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  const Case cases[] = {
      {"/cluster/", "http://h:1", "GET", "/cluster", 301, "/cluster/", html,
       "<a href=\"/cluster/\">Moved Permanently</a>.\n\n"},
      {"/cluster/", "http://h:1", "HEAD", "/cluster", 301, "/cluster/", html, ""},
      {"/cluster/", "http://h:1", "POST", "/cluster", 301, "/cluster/", "", ""},
      {"/cluster/", "http://h:1", "GET", "/cluster?watch=1", 301, "/cluster/?watch=1", html,
       "<a href=\"/cluster/?watch=1\">Moved Permanently</a>.\n\n"},
      {"/cluster/", "http://h:1", "DELETE", "/cluster//api/./v1/pods?x=1", 301, "/cluster/api/v1/pods?x=1", "", ""},
      {"/", "http://h:1", "GET", "/a/../b/", 301, "/b/", html, "<a href=\"/b/\">Moved Permanently</a>.\n\n"},
      // The clean target keeps the escapes as sent; the body escapes HTML.
      {"/", "http://h:1", "GET", "/x//it's%2F?a=1&b=2", 301, "/x/it's%2F?a=1&b=2", html,
       "<a href=\"/x/it&#39;s%2F?a=1&amp;b=2\">Moved Permanently</a>.\n\n"},
      // The prefix without "/" redirects to the decoded clean path, escaped.
      {"/café/", "http://h:1", "GET", "/caf%C3%A9", 301, "/caf%C3%A9/", html,
       "<a href=\"/caf%C3%A9/\">Moved Permanently</a>.\n\n"},
      {"/cluster/", "http://h:1", "GET", "/other", 404, "", text, "404 page not found\n"},
      {"/cluster/", "http://h:1", "GET", "/clusterx/", 404, "", text, "404 page not found\n"},
      {"/api/", "http://h:1", "GET", "/apis/apps/v1", 404, "", text, "404 page not found\n"},
      {"/a/b/", "http://h:1", "GET", "/a%2Fb/x", 404, "", text, "404 page not found\n"},
      // A location without a path wants the directory form for GET and HEAD.
      {"/", "http://h:1?q", "GET", "/api", 301, "/api/", "", ""},
      {"/", "http://h:1?q", "HEAD", "/api?x=1", 301, "/api/?x=1", "", ""},
      // Decoded line breaks must not reach the Location field as such.
      {"/", "http://h:1?q", "GET", "/a%0D%0ASet-Cookie:x", 301, "/a%0D%0ASet-Cookie:x/", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + " " + c.method + " " + c.target);
    auto s = serve(c.prefix, c.server, c.method, c.target);
    EXPECT_TRUE(s->forwarded.empty());
    EXPECT_EQ(s->w.status, c.status);
    EXPECT_EQ(s->w.sentHeader.value("Location"), c.location);
    EXPECT_EQ(s->w.sentHeader.value("Content-Type"), c.contentType);
    EXPECT_EQ(s->w.body, c.body);
    // The 404 text answer is marked nosniff, like the forwarder's 500 answers.
    if (c.status == 404) {
      EXPECT_EQ(s->w.sentHeader.value("X-Content-Type-Options"), "nosniff");
    }
  }
}

// An asterisk target is refused with an empty 400 and never forwarded; with protoMinor 1 the
// answer asks to close the connection, with 0 it carries no Connection field.
TEST(RequestMux, AsteriskTargetIsBadRequest) {
  auto s = serve("/", "http://h:1", "GET", "*");
  EXPECT_EQ(s->w.status, 400);
  EXPECT_EQ(s->w.body, "");
  EXPECT_EQ(s->w.sentHeader.value("Connection"), "close");
  EXPECT_TRUE(s->forwarded.empty());

  auto old = serve("/", "http://h:1", "GET", "*", 0);
  EXPECT_EQ(old->w.status, 400);
  EXPECT_FALSE(old->w.sentHeader.has("Connection"));
}

// A prefix must start and end with "/", have no empty, "." or ".." segment, and hold no space, tab
// or brace, even escaped: "/x%20y/" fails while "/api%2F/" passes. Every refusal text starts with
// the quoted prefix.
TEST(RequestMux, PrefixLimits) {
  const std::pair<std::string, bool> cases[] = {
      {"/", true},           {"/api/", true},         {"/cluster/", true},   {"/a/b/", true},
      {"/api%2F/", true},    {"api/", false},         {"/a//", false},       {"/a/./", false},
      {"/a/../", false},     {"/a b/", false},        {"/a\tb/", false},     {"/{x}/", false},
      {"/x%20y/", false},    {"/a", false},           {"", false},
  };
  for (const auto& [prefix, ok] : cases) {
    auto r = checkApiPrefix(prefix);
    EXPECT_EQ(r.ok(), ok) << prefix;
    if (!r.ok()) {
      EXPECT_EQ(std::string(r.error().what()).rfind("invalid API prefix \"", 0), 0u);
    }
  }
  // build refuses the bad prefix with the full reason even with an empty location and no round
  // tripper.
  auto chain = HandlerChain::build("/a b/", http::Url{}, nullptr, nullptr);
  ASSERT_FALSE(chain.ok());
  EXPECT_EQ(std::string(chain.error().what()),
            "invalid API prefix \"/a b/\": it must not hold a space, a tab or a brace");
}

}  // namespace
}  // namespace brindlow::apiproxy
