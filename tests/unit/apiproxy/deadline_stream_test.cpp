#include "platform/apiproxy/deadline_stream.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "platform/apiproxy/flush_timer.h"

#include "unit/apiproxy/stream_pair.h"

namespace brindlow::apiproxy {
namespace {

TEST(DeadlineStream, ABlockedReadWakesWithATimeout) {
  testing::StreamPair pair;
  DeadlineStream s(std::move(pair.ours));
  pair.send("ab");
  char buf[8];
  ASSERT_EQ(s.read(buf, sizeof buf), 2);
  // The peer stays silent: only the deadline ends the wait (an interrupted
  // socket alone would read as the end of the stream).
  s.setDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  std::string error;
  EXPECT_EQ(s.read(buf, sizeof buf, &error), -1);
  EXPECT_EQ(error, "read tcp pair:0: i/o timeout");
  error.clear();
  EXPECT_FALSE(s.writeAll("x", 1, &error));
  EXPECT_EQ(error, "write tcp pair:0: i/o timeout");
}

TEST(DeadlineStream, NoEffectBeforeItOrAfterTheStreamIsGone) {
  auto pair = std::make_unique<testing::StreamPair>();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
  {
    DeadlineStream s(std::move(pair->ours));
    s.setDeadline(deadline);
    pair->send("ok");
    char buf[8];
    std::string error;
    EXPECT_EQ(s.read(buf, sizeof buf, &error), 2) << error;
    EXPECT_TRUE(s.writeAll("yes", 3, &error)) << error;
    EXPECT_EQ(pair->recvExactly(3), "yes");
  }
  // The timer fires on a stream that no longer exists: nothing happens. The
  // timer task runs a timer set just after it once it is done with it.
  auto after = std::make_shared<std::promise<void>>();
  TimerQueue::instance().schedule(deadline + std::chrono::milliseconds(1), [after] { after->set_value(); });
  EXPECT_EQ(after->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace brindlow::apiproxy
