#pragma once
// A one-shot cancellation signal shared between tasks: a request's
// cancellation fires when its client goes away or its handler returns.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace brindlow {

class Cancellation {
 public:
  using Callback = std::function<void()>;

  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Fires once: later calls do nothing. Callbacks run in the calling task.
  void cancel();

  // Runs fn when the cancellation fires, or at once (in this task) when it
  // already has. Returns an id for remove(); 0 when fn already ran.
  uint64_t onCancel(Callback fn);

  // Forgets a callback; after it returns the callback is not running and will
  // not run (unless called from within that callback itself).
  void remove(uint64_t id);

 private:
  std::atomic<bool> cancelled_{false};
  std::recursive_mutex mu_;
  uint64_t nextId_ = 1;
  std::vector<std::pair<uint64_t, Callback>> callbacks_;
};

}  // namespace brindlow
