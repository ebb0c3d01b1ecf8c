// Timed flushes of answers: one client that stops reading must not hold up
// the flushes of the others.
#include "platform/apiproxy/flush_timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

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

// Entries that record their firing.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> fired;
};

struct RecordingEntry : TimerQueue::Entry {
  RecordingEntry(Recorder& r, int n) : recorder(r), number(n) {}
  void fire(uint64_t tag) override {
    std::lock_guard lock(recorder.mu);
    recorder.fired.push_back(number * 1000 + static_cast<int>(tag));
    recorder.cv.notify_all();
  }
  Recorder& recorder;
  int number;
};

TEST(TimerQueue, EntriesFireInTimeOrderMovedOnesAtTheirNewTimeCancelledOnesNever) {
  Recorder recorder;
  auto base = SteadyClock::now() + std::chrono::milliseconds(100);
  std::vector<std::shared_ptr<RecordingEntry>> entries;
  std::vector<int> order(40);
  for (int i = 0; i < 40; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (int i : order) {
    entries.push_back(std::make_shared<RecordingEntry>(recorder, i));
    // 10 ms apart: more than the slack, so the order is the times' order.
    TimerQueue::instance().arm(entries.back(), base + std::chrono::milliseconds(10 * i), 1);
  }
  std::vector<int> want;
  for (int i = 0; i < 40; ++i) {
    auto& e = *std::find_if(entries.begin(), entries.end(), [&](auto& p) { return p->number == i; });
    if (i % 3 == 0) {
      TimerQueue::instance().cancel(*e);
    } else if (i % 3 == 1) {
      // Moved past every other entry, with a new tag.
      TimerQueue::instance().arm(e, base + std::chrono::milliseconds(500 + 10 * i), 2);
    }
  }
  for (int i = 0; i < 40; ++i)
    if (i % 3 == 2) want.push_back(i * 1000 + 1);
  for (int i = 0; i < 40; ++i)
    if (i % 3 == 1) want.push_back(i * 1000 + 2);
  std::unique_lock lock(recorder.mu);
  ASSERT_TRUE(recorder.cv.wait_for(lock, std::chrono::seconds(20), [&] { return recorder.fired.size() >= want.size(); }));
  lock.unlock();
  // A cancelled entry that fired would come last: wait past every time.
  std::this_thread::sleep_until(base + std::chrono::milliseconds(1000));
  lock.lock();
  EXPECT_EQ(recorder.fired, want);
}

}  // namespace
}  // namespace brindlow::apiproxy
