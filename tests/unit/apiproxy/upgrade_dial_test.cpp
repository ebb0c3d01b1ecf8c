#include "platform/apiproxy/upgrade_dial.h"

#include <gtest/gtest.h>

namespace brindlow::apiproxy {
namespace {

TEST(UpgradeDial, DefaultPortsOfTheForwardingLocation) {
  const struct {
    const char* scheme;
    const char* host;
    const char* address;
  } cases[] = {
      {"https", "api.example", "api.example:443"},
      {"http", "api.example", "api.example:80"},
      {"https", "api.example:6443", "api.example:6443"},
      {"http", "10.0.0.1:8080", "10.0.0.1:8080"},
      {"https", "[::1]", "[::1]:443"},
      {"http", "[fe80::1]", "[fe80::1]:80"},
      {"https", "[::1]:6443", "[::1]:6443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(dialAddress(c.scheme, c.host), c.address);
  }
}

TEST(UpgradeDial, OtherSchemesFailBeforeAnyConnection) {
  auto dialled = dialUpgrade("ws", "127.0.0.1:1", {}, nullptr);
  ASSERT_FALSE(dialled.ok());
  EXPECT_STREQ(dialled.error().what(), "unknown scheme: ws");
}

}  // namespace
}  // namespace brindlow::apiproxy
