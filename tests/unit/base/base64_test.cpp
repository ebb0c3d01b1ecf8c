/*
 * Table tests for base64Decode under three variant constants and for base64Encode. Decoding
 * returns std::optional: nullopt on refusal, and, given a size_t pointer, it also stores an offset
 * for rejected input.
 */
#include "platform/base/base64.h"

#include <gtest/gtest.h>

namespace brindlow {
namespace {

TEST(Base64, DecodeLines) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
    // This is checked only when want is nullopt, for example 2 for the space in "YW J" and 4 for
    // the '!' after "YWJj".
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
    // kBase64Lines passes over \n and \r but refuses a space.
    auto got = base64Decode(c.in, kBase64Lines, &bad);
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
    // The lengths 256 to 263 cover every remainder modulo 3, so each padding length is encoded and
    // decoded.
    std::string bytes = all.substr(250 - n, n) + all;
    EXPECT_EQ(base64Decode(base64Encode(bytes), kBase64Lines), bytes);
  }
  EXPECT_EQ(base64Encode("ab"), "YWI=");
}

// The variants differ only in alphabet, padding and what they pass over; the
// same texts through each show which is which.
TEST(Base64, Variants) {
  struct Case {
    const char* in;
    // There is one expected result per variant, nullopt where that variant refuses the text.
    std::optional<std::string> lines, pem, urlRaw;
  } cases[] = {
      {"YWI=", "ab", "ab", std::nullopt},
      {"YWI", std::nullopt, std::nullopt, "ab"},
      {"YQ", std::nullopt, std::nullopt, "a"},
      {"Y", std::nullopt, std::nullopt, std::nullopt},
      {"Y W\tJ j\n", std::nullopt, "abc", std::nullopt},
      {"YW\r\nJj", "abc", "abc", std::nullopt},
      {"-_8", std::nullopt, std::nullopt, "\xfb\xff"},
      {"+/8=", "\xfb\xff", "\xfb\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    // Lines and Pem require '=' padding and the '+' and '/' alphabet; Pem also skips spaces and
    // tabs; UrlRaw takes '-' and '_' and refuses padding.
    EXPECT_EQ(base64Decode(c.in, kBase64Lines), c.lines) << c.in;
    EXPECT_EQ(base64Decode(c.in, kBase64Pem), c.pem) << c.in;
    EXPECT_EQ(base64Decode(c.in, kBase64UrlRaw), c.urlRaw) << c.in;
  }
}

}  // namespace
}  // namespace brindlow
