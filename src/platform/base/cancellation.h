#pragma once
// A one-shot cancellation signal shared between tasks: a request's
// cancellation fires when its client goes away or its handler returns.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

namespace brindlow {

class Cancellation {
 public:
  using Callback = std::function<void()>;

  bool cancelled() const { return source_.stop_requested(); }

  // Fires once: later calls do nothing. Callbacks run in the calling task,
  // with no lock of ours held, so they may take any lock of their own.
  void cancel() { source_.request_stop(); }

  // Runs fn when the cancellation fires, or at once (in this task) when it
  // already has. Returns an id for remove(); 0 when fn already ran.
  uint64_t onCancel(Callback fn);

  // Forgets a callback; after it returns the callback is not running and will
  // not run (unless called from within that callback itself).
  void remove(uint64_t id);

 private:
  // Holds the callback by a shared pointer that a running call keeps alive:
  // a callback may remove itself while it runs.
  struct Invoke {
    std::shared_ptr<Callback> fn;
    void operator()() const {
      auto keep = fn;
      (*keep)();
    }
  };
  using Registration = std::stop_callback<Invoke>;

  std::stop_source source_;
  // Guards the table only; never held while a callback runs or is waited for.
  std::mutex mu_;
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::unique_ptr<Registration>> callbacks_;
};

// Runs a callback when a cancellation fires, for as long as it lives.
class CancelHook {
 public:
  template <typename Fn>
  CancelHook(Cancellation* cancel, Fn fn) : cancel_(cancel) {
    if (cancel_) id_ = cancel_->onCancel(std::move(fn));
  }
  ~CancelHook() {
    if (cancel_) cancel_->remove(id_);
  }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  Cancellation* cancel_;
  uint64_t id_ = 0;
};

}  // namespace brindlow
