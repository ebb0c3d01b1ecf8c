#include "platform/base/cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace brindlow {
namespace {

using Hook = CancelHook<std::function<void()>>;

TEST(Cancellation, CallbacksRunOnceAndLateOnesAtOnce) {
  Cancellation c;
  int runs = 0;
  Hook early(&c, [&] { ++runs; });
  EXPECT_FALSE(c.cancelled());
  c.cancel();
  c.cancel();
  EXPECT_TRUE(c.cancelled());
  EXPECT_EQ(runs, 1);
  Hook late(&c, [&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

TEST(Cancellation, RemovedCallbackNeverRuns) {
  Cancellation c;
  bool ran = false;
  std::optional<Hook> a, b, last;
  a.emplace(&c, [&] { ran = true; });
  b.emplace(&c, [&] { ran = true; });
  last.emplace(&c, [&] { ran = true; });
  // Taken out of the middle, the front and the back of what is registered.
  b.reset();
  last.reset();
  a.reset();
  c.cancel();
  EXPECT_FALSE(ran);
  Hook none(nullptr, [&] { ran = true; });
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

  std::optional<Hook> other;
  other.emplace(&c, [] {});
  // Registered last, run first: the other one is still waiting its turn.
  Hook hook(&c, [&] {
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
  other.reset();
  {
    std::lock_guard lock(m);
    removed = true;
  }
  cv.notify_all();
  firing.join();
  EXPECT_TRUE(sawRemove);
}

// Destroying a hook whose callback runs in another task waits for it to end.
TEST(Cancellation, RemoveWaitsForARunningCallback) {
  Cancellation c;
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  bool release = false;
  std::atomic<bool> finished{false};
  std::optional<Hook> hook;
  hook.emplace(&c, [&] {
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
    hook.reset();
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

// A callback may destroy its own hook and others (and register new ones)
// while it runs; the ones it destroyed before their turn never run.
TEST(Cancellation, CallbackMayUseTheCancellation) {
  Cancellation c;
  bool inner = false;
  bool droppedRan = false;
  std::optional<Hook> dropped, self;
  dropped.emplace(&c, [&] { droppedRan = true; });
  self.emplace(&c, [&] {
    self.reset();
    dropped.reset();
    Hook late(&c, [&] { inner = true; });
  });
  c.cancel();
  EXPECT_TRUE(inner);
  EXPECT_FALSE(droppedRan);
}

}  // namespace
}  // namespace brindlow
