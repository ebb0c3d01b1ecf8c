/*
 * Checks that the plain TCP and TLS listeners bind to a loopback port the kernel chooses and that
 * accepted sockets carry TCP_NODELAY and keep-alive settings. It also checks that closing a
 * listener wakes a pending accept and makes later accepts fail. Raw client sockets connect to the
 * address each listener reports, and getsockopt reads the options back on the accepted side. A
 * last test compares listenBacklog with the kernel's somaxconn, which falls back to 128 when not
 * positive and is capped at 65535.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

#include "platform/net/socket.h"
#include "platform/net/tls_listener.h"
#include "unit/net/test_keys.h"

namespace brindlow::net {
namespace {

using namespace std::chrono_literals;

int connectTo(const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.find(':') + 1))));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

int intOption(int fd, int level, int name) {
  // The result of getsockopt is not checked, so if nothing is written the caller gets -1, which
  // none of the expectations accept.
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

std::unique_ptr<Listener> tlsListener() {
  auto key = testing::makeKey("EC");
  auto pair = parseKeyPair(testing::certPem(key.get(), "x"), testing::keyPem(key.get()));
  EXPECT_TRUE(pair.ok());
  auto l = listenTls(pair.value());
  EXPECT_TRUE(l.ok());
  return std::move(l.value());
}

TEST(Listener, AcceptedConnectionsGetNoDelayAndKeepAlive) {
  auto plain = listenTcp();
  ASSERT_TRUE(plain.ok());
  // One plain TCP listener and one TLS listener go through the same checks.
  std::unique_ptr<Listener> listeners[] = {std::move(plain.value()), tlsListener()};
  for (auto& l : listeners) {
    EXPECT_TRUE(l->address().rfind("127.0.0.1:", 0) == 0) << l->address();
    // A port of 0 would mean the reported address is the bind request, not the port the kernel
    // assigned.
    EXPECT_NE(l->address(), "127.0.0.1:0");
    int client = connectTo(l->address());
    // The client sends no bytes, so accept here must return without waiting on a TLS handshake.
    auto conn = l->accept();
    ASSERT_TRUE(conn.ok());
    int fd = conn.value()->fd();
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
#ifdef TCP_KEEPIDLE
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
#endif
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
    ::close(client);
    l->close();
  }
}

TEST(Listener, CloseEndsAWaitingAcceptAndLaterOnes) {
  std::unique_ptr<Listener> listeners[] = {std::move(listenTcp().value()), tlsListener()};
  for (auto& l : listeners) {
    // The accept runs on another thread; l is captured by reference and outlives the future within
    // this loop iteration.
    auto waiting = std::async(std::launch::async, [&] { return l->accept().ok(); });
    // A timeout after 20ms shows that accept is really blocked before close is called.
    EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
    l->close();
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    auto later = l->accept();
    ASSERT_FALSE(later.ok());
    // The later accept must fail with a system errno, not with a bare error.
    EXPECT_NE(later.error().sysErrno(), 0);
    l->close();  // twice is harmless
  }
}

TEST(ListenBacklog, SystemMaximumWithinBounds) {
  long system = 0;
  std::ifstream in("/proc/sys/net/core/somaxconn");
  if (!(in >> system)) GTEST_SKIP() << "no somaxconn here";
  // For example, somaxconn 4096 gives 4096, 0 or a negative value gives 128, and 100000 gives
  // 65535.
  int want = system <= 0 ? 128 : system > 65535 ? 65535 : static_cast<int>(system);
  EXPECT_EQ(listenBacklog(), want);
}

}  // namespace
}  // namespace brindlow::net
