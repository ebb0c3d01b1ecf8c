#include "platform/kubeconfig/base64.h"

#include <gtest/gtest.h>

namespace brindlow::kubeconfig {
namespace {

TEST(Base64, Decode) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
    size_t badOffset;
  } cases[] = {
      {"", "", 0},
      {"YQ==", "a", 0},
      {"YWI=", "ab", 0},
      {"YWJj", "abc", 0},
      {"YW\nJj\r\n", "abc", 0},
      {"YQ", std::nullopt, 0},
      {"YWJjZA=", std::nullopt, 4},
      {"Y===", std::nullopt, 1},
      {"YQ==YQ==", std::nullopt, 4},
      {"YW=j", std::nullopt, 3},
      {"YW J", std::nullopt, 2},
      {"YWJj!", std::nullopt, 4},
      {"YWJj-_", std::nullopt, 4},
  };
  for (const auto& c : cases) {
    size_t bad = 0;
    auto got = base64Decode(c.in, bad);
    EXPECT_EQ(got, c.want) << c.in;
    if (!c.want) {
      EXPECT_EQ(bad, c.badOffset) << c.in;
    }
  }
}

TEST(Base64, EncodeRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t n = 0; n < 8; ++n) {
    std::string bytes = all.substr(250 - n, n) + all;
    size_t bad = 0;
    EXPECT_EQ(base64Decode(base64Encode(bytes), bad), bytes);
  }
  EXPECT_EQ(base64Encode("ab"), "YWI=");
}

}  // namespace
}  // namespace brindlow::kubeconfig
