#include "platform/base/cancellation.h"

namespace brindlow {

void Cancellation::cancel() {
  std::unique_lock lock(mu_);
  if (fired_.load(std::memory_order_relaxed)) return;
  firing_ = std::this_thread::get_id();
  fired_.store(true, std::memory_order_release);
  while (Node* node = head_) {
    head_ = node->next;
    if (head_) head_->prev = nullptr;
    node->linked = false;
    running_ = node;
    lock.unlock();
    // The node may be gone once run returns (its callback may destroy its
    // own hook): only running_ tells whether it still is.
    node->run(node->arg);
    lock.lock();
    running_ = nullptr;
    ran_.notify_all();
  }
}

void Cancellation::add(Node* node) {
  {
    std::lock_guard lock(mu_);
    if (!fired_.load(std::memory_order_relaxed)) {
      node->next = head_;
      if (head_) head_->prev = node;
      head_ = node;
      node->linked = true;
      return;
    }
  }
  node->run(node->arg);
}

void Cancellation::drop(Node* node) {
  std::unique_lock lock(mu_);
  if (node->linked) {
    if (node->prev) node->prev->next = node->next;
    else head_ = node->next;
    if (node->next) node->next->prev = node->prev;
    node->linked = false;
    return;
  }
  if (running_ != node) return;
  // Dropped from within its own callback: the firing task touches it no more.
  if (firing_ == std::this_thread::get_id()) {
    running_ = nullptr;
    return;
  }
  ran_.wait(lock, [&] { return running_ != node; });
}

}  // namespace brindlow
