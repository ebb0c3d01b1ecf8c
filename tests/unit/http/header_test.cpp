/*
 * Checks the Header helpers: canonical capitalisation of names, case-insensitive names with
 * several values kept in insertion order, in-place iteration, deletion by predicate, and the token
 * searches used on comma lists.
 */
#include "platform/http/header.h"

#include <gtest/gtest.h>

namespace brindlow::http {
namespace {

TEST(Header, CanonicalNames) {
  EXPECT_EQ(canonicalName("content-type"), "Content-Type");
  EXPECT_EQ(canonicalName("X-FORWARDED-FOR"), "X-Forwarded-For");
  EXPECT_EQ(canonicalName("www-authenticate"), "Www-Authenticate");
  // A name holding a space and a control byte comes back unchanged instead of recased.
  EXPECT_EQ(canonicalName("bad name\x01"), "bad name\x01");
}

TEST(Header, MultiValuesKeepOrder) {
  Header h;
  h.add("x-a", "1");
  h.add("X-A", "2");
  h.add("y", "3");
  EXPECT_EQ(h.values("x-a"), (std::vector<std::string>{"1", "2"}));
  // set replaces every value under the name, whatever its case, with the single new one.
  h.set("x-a", "9");
  EXPECT_EQ(h.values("X-A"), (std::vector<std::string>{"9"}));
  h.del("y");
  EXPECT_FALSE(h.has("Y"));
}

TEST(Header, HasToken) {
  EXPECT_TRUE(hasToken("keep-alive, Close", "close"));
  EXPECT_TRUE(hasToken("close", "close"));
  // closed must not match close, so tokens are compared whole, not as prefixes.
  EXPECT_FALSE(hasToken("closed", "close"));
  EXPECT_FALSE(hasToken("", "close"));
}

TEST(Header, EachReadsValuesInPlaceAndDelIfKeepsOrder) {
  Header h;
  h.add("Connection", "a");
  h.add("X", "1");
  h.add("connection", "b");
  std::vector<std::string> seen;
  for (const std::string& v : h.each("CONNECTION")) seen.push_back(v);
  EXPECT_EQ(seen, h.values("Connection"));
  // For an absent name, each yields an empty range.
  EXPECT_EQ(h.each("Absent").begin(), h.each("Absent").end());
  h.add("Y", "2");
  // The predicate sees stored names as added, so it must fold case itself; the surviving field
  // keeps its spelling and position.
  h.delIf([](std::string_view name) { return equalFold(name, "connection") || name == "Y"; });
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h.fields()[0], Header::Field("X", "1"));
}

TEST(Header, ListTokens) {
  EXPECT_TRUE(hasListToken("100-continue", "100-continue"));
  EXPECT_TRUE(hasListToken("foo, 100-Continue", "100-continue"));
  // Tab and space separate list tokens here as well as commas, and matching ignores case.
  EXPECT_TRUE(hasListToken("foo\t100-CONTINUE bar", "100-continue"));
  EXPECT_FALSE(hasListToken("100-continued", "100-continue"));
  EXPECT_FALSE(hasListToken("", "close"));
}

}  // namespace
}  // namespace brindlow::http
