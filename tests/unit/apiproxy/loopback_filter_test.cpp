// Which Host and Origin values the loopback filter lets through.
#include "platform/apiproxy/loopback_filter.h"
#include "unit/results.h"

#include <gtest/gtest.h>

namespace brindlow::apiproxy {
namespace {

// A host passes as localhost or a subdomain of it in any case, as a full dotted 127.x.y.z address,
// or as a bracketed IPv6 loopback, each with or without a port; an empty host also passes. Short
// and hex IPv4 forms, IPv4-mapped IPv6, an unbracketed "::1" and a bare ".localhost" are refused.
TEST(LoopbackFilter, HostTable) {
  struct Case {
    const char* host;
    bool passes;
  } cases[] = {
      {"", true},
      {"localhost", true},
      {"localhost:8001", true},
      {"LocalHost:8001", true},
      {"app.localhost:3000", true},
      {"127.0.0.1", true},
      {"127.0.0.1:40000", true},
      {"127.255.3.4:1", true},
      {"[::1]", true},
      {"[::1]:8001", true},
      {"[0:0:0:0:0:0:0:1]:8001", true},
      {"evil.example", false},
      {"evil.example:8001", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"10.0.0.1", false},
      {"128.0.0.1", false},
      {"127.1", false},
      {"0x7f.0.0.1", false},
      {"[::2]:8001", false},
      {"[::ffff:127.0.0.1]", false},
      {"[fe80::1]", false},
      {"::1", false},
      {".localhost", false},
  };
  for (const auto& c : cases) {
    // The reason text is empty exactly when the host passes.
    std::string reason = textOf(checkLoopback(c.host, http::Header()));
    EXPECT_EQ(reason.empty(), c.passes) << c.host << ": " << reason;
  }
  // The reason quotes the host with its port removed.
  EXPECT_EQ(textOf(checkLoopback("evil.example:8001", http::Header())),
            "forbidden: host \"evil.example\" is not a loopback name");
  // A control character in the host is shown escaped, never raw.
  EXPECT_EQ(textOf(checkLoopback("a\nb", http::Header())), "forbidden: host \"a\\nb\" is not a loopback name");
}

TEST(LoopbackFilter, OriginTable) {
  struct Case {
    const char* origin;
    bool passes;
  } cases[] = {
      {"http://localhost:3000", true},
      {"https://127.0.0.1", true},
      {"ws://[::1]:8001", true},
      {"wss://app.localhost", true},
      {"null", true},
      {"file://", true},
      {"app://desktop-shell", true},
      {"vscode-webview://abc", true},
      {"https://evil.example", false},
      {"HTTP://evil.example:80", false},
      {"ws://10.0.0.1:8001", false},
      {"http://localhost@evil.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://", false},
  };
  for (const auto& c : cases) {
    http::Header h;
    h.add("Origin", c.origin);
    std::string reason = textOf(checkLoopback("127.0.0.1:8001", h));
    EXPECT_EQ(reason.empty(), c.passes) << c.origin << ": " << reason;
  }
  http::Header h;
  h.add("Origin", "https://evil.example");
  EXPECT_EQ(textOf(checkLoopback("localhost", h)), "forbidden: origin \"https://evil.example\" is not a loopback origin");
}

}  // namespace
}  // namespace brindlow::apiproxy
