#pragma once
// A mutex whose waiters give up when their request is cancelled: one task
// at a time runs a credential plugin or an identity-provider refresh, and
// the requests queued behind it leave when their clients do.

#include <condition_variable>
#include <mutex>

#include "platform/base/cancellation.h"

namespace brindlow::auth {

class WaitingLock {
 public:
  // True once held; false when cancel fired first (null: wait as long as it
  // takes).
  bool lock(Cancellation* cancel);
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// Holds a WaitingLock for a scope when acquired.
class WaitingGuard {
 public:
  WaitingGuard(WaitingLock& lock, Cancellation* cancel) : lock_(lock), held_(lock.lock(cancel)) {}
  ~WaitingGuard() {
    if (held_) lock_.unlock();
  }
  WaitingGuard(const WaitingGuard&) = delete;
  WaitingGuard& operator=(const WaitingGuard&) = delete;
  bool held() const { return held_; }

 private:
  WaitingLock& lock_;
  bool held_;
};

// The text of a request that stopped waiting because its client left.
inline constexpr const char* kRequestCanceled = "net/http: request canceled";

}  // namespace brindlow::auth
