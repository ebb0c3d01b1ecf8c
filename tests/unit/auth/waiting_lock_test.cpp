#include "platform/auth/waiting_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "unit/blocked_task.h"

namespace brindlow::auth {
namespace {

TEST(WaitingLock, AWaiterLeavesWhenItsRequestIsCanceled) {
  WaitingLock lock;
  ASSERT_TRUE(lock.lock(nullptr));
  Cancellation cancel;
  std::atomic<int> result{-1};
  std::atomic<long> task{0};
  std::thread waiter([&] {
    task = testtasks::taskId();
    result = lock.lock(&cancel) ? 1 : 0;
  });
  testtasks::waitUntilBlocked(task);
  EXPECT_EQ(result.load(), -1);
  cancel.cancel();
  waiter.join();
  EXPECT_EQ(result.load(), 0);

  // The holder is unaffected; the next waiter gets the lock when it is freed.
  std::thread next([&] { result = lock.lock(nullptr) ? 1 : 0; });
  lock.unlock();
  next.join();
  EXPECT_EQ(result.load(), 1);
  Cancellation fired;
  fired.cancel();
  EXPECT_FALSE(lock.lock(&fired));  // held, and already canceled: no wait at all
  lock.unlock();
  EXPECT_TRUE(lock.lock(&fired));   // free: taken even so
}

}  // namespace
}  // namespace brindlow::auth
