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
  auto first = s.read(buf, sizeof buf);
  ASSERT_TRUE(first.ok() && *first == 2u);
  // The peer stays silent: only the deadline ends the wait (an interrupted
  // socket alone would read as the end of the stream).
  s.setDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  auto n = s.read(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  EXPECT_STREQ(n.error().message(), "read tcp pair:0: i/o timeout");
  EXPECT_EQ(n.code(), ErrorCode::Timeout);
  auto w = s.writeAll("x", 1);
  ASSERT_FALSE(w.ok());
  EXPECT_STREQ(w.error().message(), "write tcp pair:0: i/o timeout");
  EXPECT_EQ(w.code(), ErrorCode::Timeout);
}

TEST(DeadlineStream, NoEffectBeforeItOrAfterTheStreamIsGone) {
  auto pair = std::make_unique<testing::StreamPair>();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
  {
    DeadlineStream s(std::move(pair->ours));
    s.setDeadline(deadline);
    pair->send("ok");
    char buf[8];
    auto n = s.read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, 2u);
    auto w = s.writeAll("yes", 3);
    EXPECT_TRUE(w.ok()) << w.error().message();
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
