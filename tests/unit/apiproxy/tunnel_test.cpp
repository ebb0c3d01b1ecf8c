#include "platform/apiproxy/tunnel.h"

#include <gtest/gtest.h>

#include <thread>

#include "unit/apiproxy/stream_pair.h"

namespace brindlow::apiproxy {
namespace {

// Runs a tunnel between two pairs; the test holds the outer ends.
struct TunnelRun {
  testing::StreamPair client, server;
  std::thread task;

  TunnelRun() {
    task = std::thread([this] { runTunnel(*client.ours, *server.ours); });
  }
  ~TunnelRun() {
    if (task.joinable()) task.join();
  }
};

TEST(Tunnel, CopiesBothWaysLargeAndSmall) {
  TunnelRun t;
  t.client.send("hello");
  EXPECT_EQ(t.server.recvExactly(5), "hello");
  std::string big(300000, 'q');
  std::thread writer([&] { t.server.send(big); });
  EXPECT_EQ(t.client.recvExactly(big.size()), big);
  writer.join();
  ::shutdown(t.client.theirs, SHUT_WR);
  t.task.join();
}

// Either side ending its stream ends the whole tunnel, even while the other
// side keeps its connection open.
TEST(Tunnel, OneEndEndsBothDirections) {
  for (bool clientEnds : {true, false}) {
    SCOPED_TRACE(clientEnds ? "client ends" : "server ends");
    TunnelRun t;
    const testing::StreamPair& ending = clientEnds ? t.client : t.server;
    const testing::StreamPair& other = clientEnds ? t.server : t.client;
    ::shutdown(ending.theirs, SHUT_WR);
    t.task.join();
    EXPECT_EQ(other.recv(), "") << "the other side is cut off";
    EXPECT_EQ(ending.recv(), "") << "no half-close is kept";
    EXPECT_EQ(t.client.ours->fd(), -1);
    EXPECT_EQ(t.server.ours->fd(), -1);
  }
}

}  // namespace
}  // namespace brindlow::apiproxy
