#include "platform/base/quote.h"

#include <gtest/gtest.h>

#include "platform/base/error.h"

namespace brindlow {
namespace {

TEST(Quote, Table) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\a\b\f\v", R"("\n\r\t\a\b\f\v")"},
      {std::string("\x00\x7f", 2), R"("\x00\x7f")"},
      {"héllo ☃", R"("héllo ☃")"},
      {"bad \xff utf8", R"("bad \xff utf8")"},
      {"\xc2\x85", R"("\u0085")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want);
}

// Only letters, marks, numbers, punctuation, symbols and the ASCII space stay
// as they are: an invisible or reordering character would make a quoted name
// look like another one.
TEST(Quote, EscapesEveryCharacterThatDoesNotPrint) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"pr\u200bod", R"("pr\u200bod")"},          // zero-width space
      {"a\u202eb", R"("a\u202eb")"},              // right-to-left override
      {"a\u2066b\u2069", R"("a\u2066b\u2069")"},  // bidi isolates
      {"a\u00a0b", R"("a\u00a0b")"},              // no-break space
      {"a\u3000b", R"("a\u3000b")"},              // ideographic space
      {"a\u00adb", R"("a\u00adb")"},              // soft hyphen
      {"\u2028\u2029\ufeff", R"("\u2028\u2029\ufeff")"},
      {"\u0378", R"("\u0378")"},                  // unassigned
      {"\ue000", R"("\ue000")"},                  // private use
      {"\U000e0041", R"("\U000e0041")"},          // tag letter, beyond the basic plane
      {"\U0010fffd", R"("\U0010fffd")"},          // private use, last plane
      // what prints stays, in every plane
      {"a b", R"("a b")"},
      {"e\u0301 \u0663 \u00ab\u00bb \u20ac ~", "\"e\u0301 \u0663 \u00ab\u00bb \u20ac ~\""},
      {"\U0001f600 \U00010400", "\"\U0001f600 \U00010400\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(ErrnoText, LowerCaseFirstLetter) {
  EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(sysError("stat", "/x", ENOENT).what(), std::string("stat /x: no such file or directory"));
}

}  // namespace
}  // namespace brindlow
