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

TEST(ErrnoText, LowerCaseFirstLetter) {
  EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(sysError("stat", "/x", ENOENT).what(), std::string("stat /x: no such file or directory"));
}

}  // namespace
}  // namespace brindlow
