#include "platform/base/cancellation.h"

namespace brindlow {

uint64_t Cancellation::onCancel(Callback fn) {
  if (cancelled()) {
    fn();
    return 0;
  }
  // Made outside the table's lock: when the cancellation fires meanwhile,
  // the registration runs fn here and now.
  auto registration = std::make_unique<Registration>(
      source_.get_token(), Invoke{std::make_shared<Callback>(std::move(fn))});
  std::lock_guard lock(mu_);
  uint64_t id = nextId_++;
  callbacks_.emplace(id, std::move(registration));
  return id;
}

void Cancellation::remove(uint64_t id) {
  if (id == 0) return;
  std::unique_ptr<Registration> registration;
  {
    std::lock_guard lock(mu_);
    auto it = callbacks_.find(id);
    if (it == callbacks_.end()) return;
    registration = std::move(it->second);
    callbacks_.erase(it);
  }
  // Destroyed outside the lock: it waits for the callback when another task
  // runs it right now, and that callback may call onCancel() or remove().
}

}  // namespace brindlow
