#include "platform/base/cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace brindlow {
namespace {

TEST(Cancellation, CallbacksRunOnceAndLateOnesAtOnce) {
  Cancellation c;
  int runs = 0;
  uint64_t id = c.onCancel([&] { ++runs; });
  EXPECT_NE(id, 0u);
  EXPECT_FALSE(c.cancelled());
  c.cancel();
  c.cancel();
  EXPECT_TRUE(c.cancelled());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(c.onCancel([&] { ++runs; }), 0u);
  EXPECT_EQ(runs, 2);
  c.remove(id);
}

TEST(Cancellation, RemovedCallbackNeverRuns) {
  Cancellation c;
  bool ran = false;
  uint64_t id = c.onCancel([&] { ran = true; });
  c.remove(id);
  c.cancel();
  EXPECT_FALSE(ran);
}

// A callback that waits for a task that is removing another callback must
// not deadlock: firing holds no lock of the cancellation's. (The wait is a
// flag under a mutex, bounded, so that the old fault shows as a failure.)
TEST(Cancellation, FiringHoldsNoLockThatRemoveWaitsFor) {
  Cancellation c;
  std::mutex m;
  std::condition_variable cv;
  bool callbackStarted = false;
  bool removed = false;
  std::atomic<bool> sawRemove{false};

  uint64_t other = c.onCancel([] {});
  uint64_t id = c.onCancel([&] {
    std::unique_lock lock(m);
    callbackStarted = true;
    cv.notify_all();
    sawRemove = cv.wait_for(lock, std::chrono::seconds(5), [&] { return removed; });
  });

  std::thread firing([&] { c.cancel(); });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return callbackStarted; }));
  }
  c.remove(other);
  {
    std::lock_guard lock(m);
    removed = true;
  }
  cv.notify_all();
  firing.join();
  EXPECT_TRUE(sawRemove);
  c.remove(id);
}

// remove() of a callback running in another task waits for it to end.
TEST(Cancellation, RemoveWaitsForARunningCallback) {
  Cancellation c;
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  bool release = false;
  std::atomic<bool> finished{false};
  uint64_t id = c.onCancel([&] {
    std::unique_lock lock(m);
    started = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    finished = true;
  });
  std::thread firing([&] { c.cancel(); });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return started; }));
  }
  std::thread remover([&] {
    c.remove(id);
    EXPECT_TRUE(finished);
  });
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  remover.join();
  firing.join();
}

// A callback may remove itself (and register others) while it runs.
TEST(Cancellation, CallbackMayUseTheCancellation) {
  Cancellation c;
  uint64_t self = 0;
  bool inner = false;
  self = c.onCancel([&] {
    c.remove(self);
    c.onCancel([&] { inner = true; });
  });
  c.cancel();
  EXPECT_TRUE(inner);
}

}  // namespace
}  // namespace brindlow
