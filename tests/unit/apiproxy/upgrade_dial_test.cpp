/*
 * Checks how upgraded connections are dialled: how a scheme and host become a dial address with a
 * default port, that an unknown scheme fails before any connection is tried, and, on Linux, which
 * TCP options the dialled socket carries.
 */
#include "platform/apiproxy/upgrade_dial.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brindlow::apiproxy {
namespace {

// A host that has a port keeps it, and one without a port gets 443 for https or 80 for http;
// bracketed IPv6 literals keep their brackets.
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
  // Nothing should be listening on port 1 of loopback, so getting the scheme error rather than a
  // connection error shows that the scheme is checked first.
  auto dialled = dialUpgrade("ws", "127.0.0.1:1", {}, nullptr);
  ASSERT_FALSE(dialled.ok());
  EXPECT_STREQ(dialled.error().what(), "unknown scheme: ws");
}

#ifdef __linux__
// value starts at -1, so a call that fails without writing it reads as -1 and fails the checks
// below.
int option(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  getsockopt(fd, level, name, &value, &len);
  return value;
}

TEST(UpgradeDial, NoDelayAndKeepAliveOnTheConnection) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  // The port was left at 0 for bind, so the port the kernel chose is read back to build the dial
  // address.
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string host = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // 0 leaves the platform's 15 s; another period replaces it.
  for (int period : {0, 40}) {
    SCOPED_TRACE(period);
    auto dialled = dialUpgrade("http", host, {std::nullopt, period}, nullptr);
    ASSERT_TRUE(dialled.ok()) << dialled.error().what();
    int fd = dialled.value()->fd();
    int want = period == 0 ? 15 : period;
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPIDLE), want);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPINTVL), want);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
  }
  ::close(listener);
}
#endif

}  // namespace
}  // namespace brindlow::apiproxy
