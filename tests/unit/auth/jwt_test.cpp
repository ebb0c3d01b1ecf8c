#include "platform/auth/jwt.h"

#include <gtest/gtest.h>

#include <limits>

namespace brindlow::auth {
namespace {

TEST(IdTokenExpiry, ClaimsAndFaults) {
  struct Case {
    const char* token;
    int64_t exp;
    const char* error;
  } cases[] = {
      {"h.eyJleHAiOjE3MDAwMDAwMDB9.s", 1700000000, nullptr},          // {"exp":1700000000}
      {"h.eyJleHAiOjE3MDAwMDAwMDAuOX0.s", 1700000000, nullptr},       // {"exp":1700000000.9}
      {"h.eyJzdWIiOiJ4In0.s", std::numeric_limits<int64_t>::min(), nullptr},  // {"sub":"x"}
      {"h.eyJleHAiOjE3MDAwMDAwMDB9", 0, "ID Token is not a valid JWT"},
      {"a.b.c.d", 0, "ID Token is not a valid JWT"},
      {"h.e+J9.s", 0, "illegal base64 data at input byte 1"},
      {"h.eyJleHAiOiJzb29uIn0.s", 0, "parsing claims: exp is not a number"},  // {"exp":"soon"}
      {"h.bm9wZQ.s", 0, "parsing claims: invalid JSON at byte 2"},           // nope
      {"h.eyJleHAiOjFlOTk5fQ.s", 0, "parsing claims: number out of range"},  // {"exp":1e999}
  };
  for (const auto& c : cases) {
    auto exp = idTokenExpiry(c.token);
    if (c.error) {
      ASSERT_FALSE(exp.ok()) << c.token;
      EXPECT_EQ(std::string(exp.error().what()), c.error) << c.token;
    } else {
      ASSERT_TRUE(exp.ok()) << c.token << ": " << exp.error().what();
      EXPECT_EQ(*exp, c.exp) << c.token;
    }
  }
}

}  // namespace
}  // namespace brindlow::auth
