#include "platform/http/url.h"

#include <gtest/gtest.h>

namespace brindlow::http {
namespace {

struct ParseCase {
  std::string text;
  std::string scheme, opaque, user, host, path, rawPath, rawQuery, fragment;
  bool forceQuery = false;
  std::string string = "";  // toString(); "" means the text itself
};

TEST(Url, ParsesAndPrintsBack) {
  const ParseCase cases[] = {
      {"http://127.0.0.1:8080/", "http", "", "", "127.0.0.1:8080", "/", "", "", ""},
      {"HTTPS://Example.com/base/", "https", "", "", "Example.com", "/base/", "", "", "",
       false, "https://Example.com/base/"},
      {"http://[::1]:6443/a?b=c#frag", "http", "", "", "[::1]:6443", "/a", "", "b=c", "frag"},
      {"http://u:p%40@host/", "http", "", "u:p%40", "host", "/", "", "", ""},
      {"/api/v1/pods?watch=1", "", "", "", "", "/api/v1/pods", "", "watch=1", ""},
      {"/a%2Fb/c", "", "", "", "", "/a/b/c", "/a%2Fb/c", "", ""},
      {"/a%2fb", "", "", "", "", "/a/b", "/a%2fb", "", ""},
      {"/caf%C3%A9", "", "", "", "", "/caf\xC3\xA9", "", "", ""},
      {"/x%20y", "", "", "", "", "/x y", "", "", ""},
      {"/x?", "", "", "", "", "/x", "", "", "", true},
      {"/x??", "", "", "", "", "/x", "", "?", ""},
      {"localhost:8080/", "localhost", "8080/", "", "", "", "", "", ""},
      {"mailto:a@b", "mailto", "a@b", "", "", "", "", "", ""},
      {"//host/p", "", "", "", "host", "/p", "", "", ""},
      {"///p", "", "", "", "", "///p", "", "", ""},
      {"a/b:c", "", "", "", "", "a/b:c", "", "", ""},
      {"http://h?q#", "http", "", "", "h", "", "", "q", "", false, "http://h?q"},
      {"http://h?a=1/", "http", "", "", "h", "", "", "a=1/", ""},
      {"http://h#f/", "http", "", "", "h", "", "", "", "f/"},
      {"", "", "", "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseUrl(c.text);
    ASSERT_TRUE(r.ok()) << r.error().what();
    const Url& u = r.value();
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.opaque, c.opaque);
    EXPECT_EQ(u.user, c.user);
    EXPECT_EQ(u.hasUser, !c.user.empty());
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.rawPath, c.rawPath);
    EXPECT_EQ(u.rawQuery, c.rawQuery);
    EXPECT_EQ(u.fragment, c.fragment);
    EXPECT_EQ(u.forceQuery, c.forceQuery);
    EXPECT_EQ(u.toString(), c.string.empty() ? c.text : c.string);
  }
}

TEST(Url, ParseErrorsNameTheTextAndReason) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:8080/", "parse \"127.0.0.1:8080/\": first path segment in URL cannot contain colon"},
      {":foo/", "parse \":foo/\": missing protocol scheme"},
      {"/a%zzb", "parse \"/a%zzb\": invalid URL escape \"%zz\""},
      {"/a%4", "parse \"/a%4\": invalid URL escape \"%4\""},
      {"/a%", "parse \"/a%\": invalid URL escape \"%\""},
      {"http://h:8x/", "parse \"http://h:8x/\": invalid port \":8x\" after host"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://%41/", "parse \"http://%41/\": invalid URL escape \"%41\""},
      {"http://h/\n", "parse \"http://h/\\n\": net/url: invalid control character in URL"},
      {"http://a^b@h/", "parse \"http://a^b@h/\": net/url: invalid userinfo"},
      // The fragment is not part of the text named for an error before it.
      {"/%zz#f", "parse \"/%zz\": invalid URL escape \"%zz\""},
      {"/ok#%zz", "parse \"/ok#%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& [text, want] : cases) {
    auto r = parseUrl(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(std::string(r.error().what()), want);
  }
}

TEST(Url, RequestTargets) {
  auto star = parseRequestUri("*");
  ASSERT_TRUE(star.ok());
  EXPECT_EQ(star.value().path, "*");
  EXPECT_EQ(star.value().escapedPath(), "*");

  auto absolute = parseRequestUri("http://h:1/x%2Fy?q=1");
  ASSERT_TRUE(absolute.ok());
  EXPECT_EQ(absolute.value().host, "h:1");
  EXPECT_EQ(absolute.value().requestUri(), "/x%2Fy?q=1");

  // A fragment is not split off in a request target.
  auto hash = parseRequestUri("/a#b");
  ASSERT_TRUE(hash.ok());
  EXPECT_EQ(hash.value().path, "/a#b");

  // "//x" is a path, not an authority, in origin form.
  auto doubled = parseRequestUri("//x/y");
  ASSERT_TRUE(doubled.ok());
  EXPECT_EQ(doubled.value().host, "");
  EXPECT_EQ(doubled.value().path, "//x/y");

  const std::pair<std::string, std::string> bad[] = {
      {"", "parse \"\": empty url"},
      {"x/y", "parse \"x/y\": invalid URI for request"},
      {"/%zz", "parse \"/%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& [text, want] : bad) {
    auto r = parseRequestUri(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(std::string(r.error().what()), want);
  }
}

TEST(Url, EscapedPathKeepsAValidRawPath) {
  struct Case {
    std::string path, rawPath, want;
  };
  const Case cases[] = {
      {"/a/b", "/a%2Fb", "/a%2Fb"},          // raw form kept: escaped "/" stays escaped
      {"/a/b", "/a%2fb", "/a%2fb"},
      {"/a b", "", "/a%20b"},
      {"/a?b", "", "/a%3Fb"},
      {"/x/y", "/other", "/x/y"},            // raw form that no longer decodes to path
      {"/a b", "/a b", "/a%20b"},            // raw form with a byte that must be escaped
      {"/a;b,c:d@e", "", "/a;b,c:d@e"},
      {"/caf\xC3\xA9", "", "/caf%C3%A9"},
  };
  for (const auto& c : cases) {
    Url u;
    u.path = c.path;
    u.rawPath = c.rawPath;
    EXPECT_EQ(u.escapedPath(), c.want) << c.path << " / " << c.rawPath;
  }
}

TEST(Url, HostAndPort) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"example.com:443", "example.com", "443"},
      {"example.com", "example.com", ""},
      {"[::1]:6443", "::1", "6443"},
      {"[::1]", "::1", ""},
      {"h:", "h", ""},
  };
  for (const auto& [host, name, port] : cases) {
    Url u;
    u.host = host;
    EXPECT_EQ(u.hostname(), name) << host;
    EXPECT_EQ(u.port(), port) << host;
  }
}

TEST(Url, RequestUriForms) {
  Url empty;
  EXPECT_EQ(empty.requestUri(), "/");
  Url q;
  q.path = "/a b";
  q.rawQuery = "x=1";
  EXPECT_EQ(q.requestUri(), "/a%20b?x=1");
  Url forced;
  forced.path = "/p";
  forced.forceQuery = true;
  EXPECT_EQ(forced.requestUri(), "/p?");
}

TEST(Url, ToStringOfBuiltUrls) {
  Url relativeColon;
  relativeColon.path = "a:b/c";
  EXPECT_EQ(relativeColon.toString(), "./a:b/c");
  Url hostNoSlash;
  hostNoSlash.scheme = "http";
  hostNoSlash.host = "h";
  hostNoSlash.path = "x";
  EXPECT_EQ(hostNoSlash.toString(), "http://h/x");
  Url frag;
  frag.path = "/p";
  frag.fragment = "a b";
  EXPECT_EQ(frag.toString(), "/p#a%20b");
}

TEST(Url, EscapingAndUnescaping) {
  EXPECT_EQ(escapePath("/a b/c?d%e"), "/a%20b/c%3Fd%25e");
  EXPECT_EQ(escapePathSegment("a/b;c"), "a%2Fb%3Bc");
  EXPECT_EQ(escapePath("/~-._!"), "/~-._%21");

  auto p = pathUnescape("a%2Fb+c");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value(), "a/b+c");
  auto q = queryUnescape("a%2Fb+c");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q.value(), "a/b c");
  // A form value: only letters, digits and "-_.~" stay.
  EXPECT_EQ(queryEscape("a b/c:d?e&f=g+h-_.~\xc3\xa9"), "a+b%2Fc%3Ad%3Fe%26f%3Dg%2Bh-_.~%C3%A9");
  auto bad = pathUnescape("%g1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(std::string(bad.error().what()), "invalid URL escape \"%g1\"");
}

TEST(Url, CleanPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"/a//b", "/a/b"},
      {"/a/./b/", "/a/b/"},
      {"/a/../b", "/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/../a/", "/a/"},
      {"/a/.", "/a"},
      {"/cluster//api/./v1/pods", "/cluster/api/v1/pods"},
      {"//", "/"},
      {"/a%2F..%2Fb", "/a%2F..%2Fb"},  // escapes are not decoded
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(cleanPath(in), want) << in;
    EXPECT_EQ(isCleanPath(in), in == want) << in;
    EXPECT_TRUE(isCleanPath(want)) << want;
  }
  for (const char* clean : {"/a", "/a/", "/a.b/..c/...", "/.a/b."}) {
    EXPECT_TRUE(isCleanPath(clean)) << clean;
    EXPECT_EQ(cleanPath(clean), clean);
  }
}

}  // namespace
}  // namespace brindlow::http
