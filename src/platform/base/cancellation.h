#pragma once
// A one-shot cancellation signal shared between tasks: a request's
// cancellation fires when its client goes away or its handler returns.
// Nothing here allocates: a request's cancellation lives in its connection
// task's frame and each hook in its owner.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace brindlow {

template <typename Fn>
class CancelHook;

class Cancellation {
 public:
  Cancellation() = default;
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  bool cancelled() const { return fired_.load(std::memory_order_acquire); }

  // Fires once: later calls do nothing. Callbacks run in the calling task,
  // with no lock of ours held, so they may take any lock of their own.
  void cancel();

 private:
  template <typename Fn>
  friend class CancelHook;

  // A registration, linked into the list until it runs or goes.
  struct Node {
    void (*run)(void*) = nullptr;
    void* arg = nullptr;  // the hook's callable
    Node* prev = nullptr;
    Node* next = nullptr;
    bool linked = false;
  };

  // Links node, or runs it at once (in this task) when the cancellation has
  // fired already.
  void add(Node* node);
  // After it returns the node is not running and will not run, unless it is
  // called from within the node's own callback.
  void drop(Node* node);

  std::atomic<bool> fired_{false};
  // Guards the list and running_; never held while a callback runs.
  std::mutex mu_;
  // Wakes a drop() waiting for the callback running in the firing task.
  std::condition_variable ran_;
  Node* head_ = nullptr;
  Node* running_ = nullptr;  // null once it returned or dropped itself
  std::thread::id firing_;
};

// Runs fn when a cancellation fires (or at once, in the constructing task,
// when it has fired already), for as long as the hook lives. Destroying the
// hook waits for fn when another task runs it right now; fn may destroy its
// own hook. A null cancellation hooks nothing.
template <typename Fn>
class CancelHook {
 public:
  CancelHook(Cancellation* cancel, Fn fn) : cancel_(cancel), fn_(std::move(fn)) {
    // It runs once at most: moved to the running task's frame first, so that
    // it outlives its hook when it destroys that hook itself.
    node_.run = [](void* fn) {
      Fn running(std::move(*static_cast<Fn*>(fn)));
      running();
    };
    node_.arg = &fn_;
    if (cancel_) cancel_->add(&node_);
  }
  ~CancelHook() {
    if (cancel_) cancel_->drop(&node_);
  }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  Cancellation::Node node_;
  Cancellation* cancel_;
  Fn fn_;
};

}  // namespace brindlow
