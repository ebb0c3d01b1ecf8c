#include "platform/kubeconfig/install_hint.h"

#include <gtest/gtest.h>

namespace brindlow::kubeconfig {
namespace {

TEST(InstallHint, NonPrintableCharactersBecomeCodePoints) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"brew install plugin", "brew install plugin"},
      {"\x1b[31mred\x1b[0m", "U+001B[31mredU+001B[0m"},
      {"tab\tline\nvt\vff\fcr\r", "tab\tline\nvt\vff\fcr\r"},  // U+0009..U+000D stay
      {"nul\x01 del\x7f", "nulU+0001 delU+007F"},
      {"c1 \xc2\x85 \xc2\x9b", "c1 U+0085 U+009B"},
      {"zero\xe2\x80\x8bwidth", "zeroU+200Bwidth"},       // Cf
      {"bidi \xe2\x80\xae", "bidi U+202E"},               // Cf
      {"tag \xf3\xa0\x80\x81", "tag U+E0001"},            // Cf, five digits
      {"private \xee\x80\x80", "private U+E000"},         // Co
      {"unassigned \xcd\xb8", "unassigned U+0378"},       // Cn
      {"caf\xc3\xa9 e\xcc\x81 \xe2\x98\x83 \xf0\x9f\x98\x80", "caf\xc3\xa9 e\xcc\x81 \xe2\x98\x83 \xf0\x9f\x98\x80"},
      {"nbsp\xc2\xa0 ls\xe2\x80\xa8 ps\xe2\x80\xa9", "nbsp\xc2\xa0 ls\xe2\x80\xa8 ps\xe2\x80\xa9"},  // Z
      {"\xc2\xbd \xe2\x85\xa0 \xc2\xa9 \xe2\x82\xac", "\xc2\xbd \xe2\x85\xa0 \xc2\xa9 \xe2\x82\xac"},  // N, S
  };
  for (const auto& c : cases) EXPECT_EQ(cleanInstallHint(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace brindlow::kubeconfig
