/*
 * Checks idTokenExpiry, which reads the exp claim from the middle part of a three-part token. It
 * drops fractions, as 1700000000.9 giving 1700000000 shows, saturates out-of-range values to the
 * ends of int64, and gives int64 min when exp is absent.
 */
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
      // Late expiries stay late: saturated at the ends of 64 bits.
      {"h.eyJleHAiOjk5OTk5OTk5OTl9.s", 9999999999, nullptr},                   // {"exp":9999999999}
      {"h.eyJleHAiOjEuNWUxMH0.s", 15000000000, nullptr},                       // {"exp":1.5e10}
      {"h.eyJleHAiOjkuMmUxOH0.s", 9200000000000000000, nullptr},               // {"exp":9.2e18}
      {"h.eyJleHAiOjkyMjMzNzIwMzY4NTQ3NzU4MDd9.s", std::numeric_limits<int64_t>::max(), nullptr},
      {"h.eyJleHAiOjE4NDQ2NzQ0MDczNzA5NTUxNjE1fQ.s", std::numeric_limits<int64_t>::max(), nullptr},  // 2^64-1
      {"h.eyJleHAiOjFlMzAwfQ.s", std::numeric_limits<int64_t>::max(), nullptr},   // {"exp":1e300}
      {"h.eyJleHAiOi0xZTMwMH0.s", std::numeric_limits<int64_t>::min(), nullptr},  // {"exp":-1e300}
      {"h.eyJleHAiOjE3MDAwMDAwMDB9", 0, "ID Token is not a valid JWT"},
      {"a.b.c.d", 0, "ID Token is not a valid JWT"},
      {"h.e+J9.s", 0, "illegal base64 data at input byte 1"},
      {"h.eyJleHAiOiJzb29uIn0.s", 0, "parsing claims: exp is not a number"},  // {"exp":"soon"}
      {"h.bm9wZQ.s", 0, "parsing claims: invalid JSON at byte 2"},           // nope
      {"h.eyJleHAiOjFlOTk5fQ.s", 0, "parsing claims: number out of range"},  // {"exp":1e999}
  };
  // Valid cases compare the returned expiry, and faulty ones compare exact messages. Two or four
  // parts are not a JWT, and decoding fails at the "+" at index 1. 1e999, unlike 1e300, cannot be
  // held even as a double, so it is an error rather than saturated.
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
