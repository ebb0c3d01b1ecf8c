#include "platform/http/header.h"

#include <gtest/gtest.h>

namespace brindlow::http {
namespace {

TEST(Header, CanonicalNames) {
  EXPECT_EQ(canonicalName("content-type"), "Content-Type");
  EXPECT_EQ(canonicalName("X-FORWARDED-FOR"), "X-Forwarded-For");
  EXPECT_EQ(canonicalName("www-authenticate"), "Www-Authenticate");
  EXPECT_EQ(canonicalName("bad name\x01"), "bad name\x01");
}

TEST(Header, MultiValuesKeepOrder) {
  Header h;
  h.add("x-a", "1");
  h.add("X-A", "2");
  h.add("y", "3");
  EXPECT_EQ(h.values("x-a"), (std::vector<std::string>{"1", "2"}));
  h.set("x-a", "9");
  EXPECT_EQ(h.values("X-A"), (std::vector<std::string>{"9"}));
  h.del("y");
  EXPECT_FALSE(h.has("Y"));
}

TEST(Header, HasToken) {
  EXPECT_TRUE(hasToken("keep-alive, Close", "close"));
  EXPECT_TRUE(hasToken("close", "close"));
  EXPECT_FALSE(hasToken("closed", "close"));
  EXPECT_FALSE(hasToken("", "close"));
}

}  // namespace
}  // namespace brindlow::http
