#include "platform/apiproxy/flush_workers.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace brindlow::apiproxy {

namespace {
// A worker idle this long ends; bursts of flushes reuse the ones still there.
constexpr std::chrono::seconds kIdleEnd{30};
}  // namespace

struct FlushWorkers::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  int idle = 0;

  void work() {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      bool woken = cv.wait_for(lock, kIdleEnd, [&] { return !jobs.empty(); });
      --idle;
      if (!woken) return;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }
};

FlushWorkers::FlushWorkers() : impl_(new Impl) {}

FlushWorkers& FlushWorkers::instance() {
  static FlushWorkers* workers = new FlushWorkers;
  return *workers;
}

void FlushWorkers::run(std::function<void()> job) {
  bool start;
  {
    std::lock_guard lock(impl_->mu);
    impl_->jobs.push_back(std::move(job));
    // Jobs already queued will take the idle workers first.
    start = impl_->idle < static_cast<int>(impl_->jobs.size());
  }
  if (start) {
    std::thread([impl = impl_] { impl->work(); }).detach();
  } else {
    impl_->cv.notify_one();
  }
}

}  // namespace brindlow::apiproxy
