#include "platform/auth/waiting_lock.h"

#include "platform/base/cancellation.h"

namespace brindlow::auth {

bool WaitingLock::lock(Cancellation* cancel) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!held_) {
      held_ = true;
      return true;
    }
  }
  // Made before taking mu_: a cancellation that has already fired runs the
  // callback at once, in this task.
  CancelHook hook(cancel, [this] {
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return !held_ || (cancel && cancel->cancelled()); });
  if (held_) return false;
  held_ = true;
  return true;
}

void WaitingLock::unlock() {
  std::lock_guard<std::mutex> lk(mu_);
  held_ = false;
  cv_.notify_all();
}

}  // namespace brindlow::auth
