#include "platform/base/cancellation.h"

namespace brindlow {

void Cancellation::cancel() {
  std::vector<std::pair<uint64_t, Callback>> run;
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    run.swap(callbacks_);
    // Callbacks run under the lock so remove() can wait for a running one.
    for (auto& [id, fn] : run) fn();
  }
}

uint64_t Cancellation::onCancel(Callback fn) {
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (!cancelled()) {
      uint64_t id = nextId_++;
      callbacks_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Cancellation::remove(uint64_t id) {
  if (id == 0) return;
  std::lock_guard<std::recursive_mutex> lock(mu_);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->first == id) {
      callbacks_.erase(it);
      return;
    }
  }
}

}  // namespace brindlow
