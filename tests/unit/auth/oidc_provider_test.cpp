#include "platform/auth/oidc_provider.h"

#include <gtest/gtest.h>

namespace brindlow::auth {
namespace {

TEST(RedactSecrets, HidesEveryOccurrenceOfSecretsOfEightBytesOrMore) {
  struct Case {
    const char* text;
    std::string_view first, second;  // as the provider passes its secrets
    const char* want;
  } cases[] = {
      {"sent r3fresh-t0ken twice: r3fresh-t0ken", "r3fresh-t0ken", "", "sent [redacted] twice: [redacted]"},
      {"12345678 and 1234567", "12345678", "1234567", "[redacted] and 1234567"},
      // Short values are ordinary words, not secrets: "oauth2:" stays.
      {"oauth2: cannot fetch token", "oauth", "token", "oauth2: cannot fetch token"},
      {"id aaaaaaaaaaaaaaaa and secret bbbbbbbb", "bbbbbbbb", "aaaaaaaaaaaaaaaa",
       "id [redacted] and secret [redacted]"},
      // A secret that is part of "[redacted]" does not run away.
      {"redacted", "redacted", "", "[redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactSecrets(c.text, {c.first, c.second}), c.want) << c.text;
}

}  // namespace
}  // namespace brindlow::auth
