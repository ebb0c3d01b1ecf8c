/*
 * Checks how a configured server address becomes a forwarding location, parseForwardingLocation
 * first and normalizeForwardingLocation second, and how joinPath puts a request path behind that
 * location's path. The expected texts show that a "/" is appended to the address before parsing
 * unless it already ends with one. That is why parse errors quote the address with a trailing
 * slash, and why an address ending in a query or fragment gets its "/" there.
 */
#include "platform/apiproxy/forwarding_location.h"

#include <gtest/gtest.h>

namespace brindlow::apiproxy {
namespace {

TEST(ForwardingLocation, FromServerAddress) {
  struct Case {
    std::string address;
    std::string scheme, host, path, text;
  };
  const Case cases[] = {
      {"https://10.0.0.1:6443", "https", "10.0.0.1:6443", "/", "https://10.0.0.1:6443/"},
      {"http://127.0.0.1:8080/", "http", "127.0.0.1:8080", "/", "http://127.0.0.1:8080/"},
      {"https://h/base", "https", "h", "/base/", "https://h/base/"},
      {"http://[::1]:8080/a/b/", "http", "[::1]:8080", "/a/b/", "http://[::1]:8080/a/b/"},
      // The "/" lands in the query or fragment: the path stays empty.
      {"http://h:1?x=1", "http", "h:1", "", "http://h:1?x=1/"},
      {"http://h:1#top", "http", "h:1", "", "http://h:1#top/"},
      // Without a scheme: "http", and the whole text is a path (its text form
      // reads like a host, but the host stays empty).
      {"example.com", "http", "", "example.com/", "http://example.com/"},
      {"//h:1/p", "http", "h:1", "/p/", "http://h:1/p/"},
      {"", "http", "", "/", "http:///"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto parsed = parseForwardingLocation(c.address);
    ASSERT_TRUE(parsed.ok()) << parsed.error().what();
    auto loc = normalizeForwardingLocation(parsed.value());
    ASSERT_TRUE(loc.ok()) << loc.error().what();
    EXPECT_EQ(loc.value().scheme, c.scheme);
    EXPECT_EQ(loc.value().host, c.host);
    EXPECT_EQ(loc.value().path, c.path);
    EXPECT_EQ(loc.value().toString(), c.text);
  }
}

TEST(ForwardingLocation, UnparsableAddressGivesTheParseError) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:8080", "parse \"127.0.0.1:8080/\": first path segment in URL cannot contain colon"},
      {"127.0.0.1:8080/", "parse \"127.0.0.1:8080/\": first path segment in URL cannot contain colon"},
      {"https://h:port", "parse \"https://h:port/\": invalid port \":port\" after host"},
      {"http://h/%zz", "parse \"http://h/%zz/\": invalid URL escape \"%zz\""},
      {"://h", "parse \"://h/\": missing protocol scheme"},
  };
  for (const auto& [address, want] : cases) {
    auto r = parseForwardingLocation(address);
    ASSERT_FALSE(r.ok()) << address;
    EXPECT_EQ(std::string(r.error().what()), want);
  }
}

// Exactly one slash joins the two parts, whatever each side brings; an empty side leaves the other
// as it is, and a trailing slash on the path is kept, so "/base/" + "" stays "/base/".
TEST(ForwardingLocation, JoinPathPutsOneSlashAtTheSeam) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"/", "/api/v1", "/api/v1"},
      {"/base/", "/api", "/base/api"},
      {"/base", "api", "/base/api"},
      {"/base", "/api", "/base/api"},
      {"/base/", "api", "/base/api"},
      {"/base/", "", "/base/"},
      {"", "/api/", "/api/"},
      {"", "", ""},
      {"/", "/", "/"},
  };
  for (const auto& [base, path, want] : cases) EXPECT_EQ(joinPath(base, path), want) << base << " + " << path;
}

}  // namespace
}  // namespace brindlow::apiproxy
