#include "platform/net/dial.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "unit/blocked_task.h"
#include "unit/transport/peers.h"

namespace brindlow::net {
namespace {

using testpeers::PeerConn;
using testpeers::TestServer;
using testpeers::errorText;

TEST(SplitHostPort, Table) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* error;
  };
  const Case cases[] = {
      {"127.0.0.1:6443", "127.0.0.1", "6443", nullptr},
      {"example.com:443", "example.com", "443", nullptr},
      {"[::1]:80", "::1", "80", nullptr},
      {"[fe80::1%lo]:80", "fe80::1%lo", "80", nullptr},
      {"host:", "host", "", nullptr},
      {"host", nullptr, nullptr, "address host: missing port in address"},
      {"::1:80", nullptr, nullptr, "address ::1:80: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
      {"[::1]x:80", nullptr, nullptr, "address [::1]x:80: missing port in address"},
      {"a]b:80", nullptr, nullptr, "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = splitHostPort(c.in);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(errorText(r), std::string(c.error));
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
  EXPECT_EQ(joinHostPort("::1", "443"), "[::1]:443");
  EXPECT_EQ(joinHostPort("localhost", "80"), "localhost:80");
}

TEST(DialTcp, ConnectsByAddressAndByName) {
  TestServer server([](PeerConn& c) {
    std::string line;
    if (c.readUntil("\n", &line)) c.write("echo " + line);
  });
  // "localhost" may resolve to ::1 first, where nobody listens: the next
  // address must still be tried.
  for (std::string addr : {server.address(), "localhost:" + std::to_string(server.port())}) {
    auto s = dialTcp(addr, {});
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ((*s)->remoteAddress(), server.address());
    ASSERT_TRUE((*s)->writeAll("hi\n", 3).ok());
    char buf[32];
    std::string got;
    for (;;) {
      auto n = (*s)->read(buf, sizeof buf);
      ASSERT_TRUE(n.ok()) << n.error().message();
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, "echo hi\n");
    (*s)->close();
  }
}

// A loopback port with nothing listening: the socket stays bound (never
// listening) while this lives, so no other process can take the port and
// connecting is refused.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

TEST(DialTcp, ErrorTexts) {
  RefusingPort port;
  std::string refused = "127.0.0.1:" + std::to_string(port.port());
  auto r = dialTcp(refused, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(errorText(r), "dial tcp " + refused + ": connect: connection refused");

  r = dialTcp("127.0.0.1", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(errorText(r), "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address");
}

// A listener whose accept queue is full: further connects stay pending.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    for (int i = 0; i < 16 && !full_; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM, 0);
      ::fcntl(c, F_SETFL, O_NONBLOCK);
      ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers_.push_back(c);
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 300) == 0) full_ = true;
    }
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  bool full() const { return full_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_;
  bool full_ = false;
  std::vector<int> fillers_;
};

TEST(DialTcp, TimeOutAndCancellation) {
  FullListener full;
  if (!full.full()) GTEST_SKIP() << "this system completes connects beyond the accept queue";

  DialOptions timed;
  timed.timeoutMs = 300;
  auto r = dialTcp(full.address(), timed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(errorText(r), "dial tcp " + full.address() + ": i/o timeout");

  Cancellation cancel;
  DialOptions cancellable;
  cancellable.timeoutMs = 0;
  cancellable.cancel = &cancel;
  std::atomic<long> dialler{testtasks::taskId()};
  std::thread canceller([&] {
    testtasks::waitUntilBlocked(dialler);  // in its wait for the connect
    cancel.cancel();
  });
  r = dialTcp(full.address(), cancellable);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(errorText(r), "dial tcp " + full.address() + ": operation was canceled");
}

TEST(DialTcp, AlreadyCancelledDialsNothing) {
  TestServer server([](PeerConn&) {});
  Cancellation cancel;
  cancel.cancel();
  DialOptions o;
  o.cancel = &cancel;
  auto r = dialTcp("localhost:" + std::to_string(server.port()), o);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(errorText(r).find("operation was canceled"), std::string::npos) << errorText(r);
}

}  // namespace
}  // namespace brindlow::net
