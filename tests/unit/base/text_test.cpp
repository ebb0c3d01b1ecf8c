#include "platform/base/text.h"

#include <gtest/gtest.h>

namespace brindlow {
namespace {

// The trims differ only in what they count as blank; one row per blank shows
// which of them take it.
TEST(Trim, BlankSetsOfTheVariants) {
  struct Case {
    std::string in;
    std::string http;  // trimHttpSpace
    std::string line;  // trimLineSpace
    std::string space; // trimSpace
  };
  const Case cases[] = {
      {"", "", "", ""},
      {" \t", "", "", ""},
      {" a b\t", "a b", "a b", "a b"},
      {"\r\na\r\n", "\r\na\r\n", "a", "a"},
      {"\va\f", "\va\f", "\va\f", "a"},
      {"\xc2\xa0" "a\xc2\x85", "\xc2\xa0" "a\xc2\x85", "\xc2\xa0" "a\xc2\x85", "a"},  // NBSP, NEL
      {" \r\n", "\r\n", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimHttpSpace(c.in), c.http) << c.in;
    EXPECT_EQ(trimLineSpace(c.in), c.line) << c.in;
    EXPECT_EQ(trimSpace(c.in), c.space) << c.in;
  }
}

TEST(Trim, SpaceIsUnicodeWhiteSpaceInUtf8) {
  EXPECT_EQ(trimSpace("  tok\n"), "tok");
  EXPECT_EQ(trimSpace("\t\r\n\v\f tok en \n\n"), "tok en");
  EXPECT_EQ(trimSpace("\xc2\xa0tok\xe2\x80\x83\xc2\x85"), "tok");  // NBSP, EM SPACE, NEL
  EXPECT_EQ(trimSpace("\xe3\x80\x80"), "");
  EXPECT_EQ(trimSpace("t\xc3\xa9"), "t\xc3\xa9");
  EXPECT_EQ(trimSpace(""), "");
}

TEST(SplitCommas, EveryPieceUntrimmed) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(splitCommas(""), V{""});
  EXPECT_EQ(splitCommas("a"), V{"a"});
  EXPECT_EQ(splitCommas("a, ,b"), (V{"a", " ", "b"}));
  EXPECT_EQ(splitCommas(",a,"), (V{"", "a", ""}));
}

TEST(LowerAscii, OnlyAsciiLetters) {
  EXPECT_EQ(lowerAscii("Text/HTML-1_Z@["), "text/html-1_z@[");
  EXPECT_EQ(lowerAscii("\xc3\x89"), "\xc3\x89");
}

}  // namespace
}  // namespace brindlow
