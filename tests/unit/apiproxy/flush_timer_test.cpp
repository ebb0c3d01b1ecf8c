// Timed flushes of answers: one client that stops reading must not hold up
// the flushes of the others.
#include "platform/apiproxy/flush_timer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "unit/apiproxy/fakes.h"

namespace brindlow::apiproxy {
namespace {

// An answer whose client has stopped reading: flush() blocks in the socket
// until the test lets it go.
class StalledWriter : public testing::RecordingWriter {
 public:
  void flush() override {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  bool waitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

TEST(FlushTimer, StalledClientDoesNotHoldUpOtherAnswers) {
  StalledWriter stalled;
  auto stalledWriter = std::make_unique<LatencyWriter>(stalled, std::chrono::milliseconds(10));
  stalledWriter->start();
  ASSERT_TRUE(stalledWriter->write("x", 1).ok());
  ASSERT_TRUE(stalled.waitEntered());  // its timed flush now sits in send()

  testing::RecordingWriter other;
  LatencyWriter otherWriter(other, std::chrono::milliseconds(10));
  otherWriter.start();
  ASSERT_TRUE(otherWriter.write("data", 4).ok());
  EXPECT_TRUE(other.waitFlushed(4)) << "a stalled client held up another answer's flush";
  otherWriter.stop();

  stalled.release();
  stalledWriter.reset();  // waits for the stalled flush under the answer's lock
}

}  // namespace
}  // namespace brindlow::apiproxy
