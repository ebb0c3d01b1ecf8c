#include "platform/transport/body_workers.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace brindlow::transport {

namespace {

// A body copy needs little stack: its buffer is on the heap.
constexpr size_t kWorkerStack = 256 << 10;
constexpr auto kIdleEnd = std::chrono::seconds(30);

struct Workers {
  std::mutex mu;
  std::condition_variable work;
  std::deque<std::function<void()>> jobs;
  int idle = 0;
  int started = 0;
};

Workers& workers() {
  static auto* all = new Workers;  // never destroyed: workers are detached
  return *all;
}

void* workerMain(void*) {
  Workers& w = workers();
  std::unique_lock lock(w.mu);
  for (;;) {
    if (w.jobs.empty()) {
      ++w.idle;
      bool got = w.work.wait_for(lock, kIdleEnd, [&] { return !w.jobs.empty(); });
      --w.idle;
      if (!got) return nullptr;
    }
    auto job = std::move(w.jobs.front());
    w.jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

}  // namespace

bool runBodyTask(std::function<void()> job) {
  Workers& w = workers();
  std::unique_lock lock(w.mu);
  // Jobs queued beyond the idle workers each get a new worker.
  if (w.idle > static_cast<int>(w.jobs.size())) {
    w.jobs.push_back(std::move(job));
    w.work.notify_one();
    return true;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWorkerStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  w.jobs.push_back(std::move(job));
  int rc = pthread_create(&thread, &attr, workerMain, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    w.jobs.pop_back();
    return false;
  }
  ++w.started;
  return true;
}

int bodyWorkersStarted() {
  Workers& w = workers();
  std::lock_guard lock(w.mu);
  return w.started;
}

int bodyWorkersIdle() {
  Workers& w = workers();
  std::lock_guard lock(w.mu);
  return w.idle;
}

}  // namespace brindlow::transport
