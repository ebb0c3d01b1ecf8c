/*
 * Runs each job on a detached pthread worker, which waits for more work afterwards and exits when
 * no job arrives within kIdleEnd. run either queues the job for a waiting worker or starts a new
 * worker for it, all under State's one mutex.
 */
#include "platform/base/worker_pool.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace brindlow {

namespace {
constexpr auto kIdleEnd = std::chrono::seconds(30);
}  // namespace

struct WorkerPool::State {
  explicit State(size_t stack) : stackBytes(stack) {}
  size_t stackBytes;
  mutable std::mutex mu;
  std::condition_variable work;
  std::deque<std::function<void()>> jobs;
  int idle = 0;
  int started = 0;

  static void* workerMain(void* arg) {
    auto* s = static_cast<State*>(arg);
    std::unique_lock lock(s->mu);
    for (;;) {
      if (s->jobs.empty()) {
        ++s->idle;
        // wait_for with a predicate returns false only when time ran out with the queue still
        // empty, and that worker then exits.
        bool got = s->work.wait_for(lock, kIdleEnd, [&] { return !s->jobs.empty(); });
        --s->idle;
        if (!got) return nullptr;
      }
      auto job = std::move(s->jobs.front());
      s->jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what the job holds goes before the next wait
      lock.lock();
    }
  }
};

WorkerPool::WorkerPool(size_t stackBytes) : state_(new State(stackBytes)) {}

bool WorkerPool::run(std::function<void()> job) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  // Jobs queued beyond the idle workers each get a new worker.
  if (s.idle > static_cast<int>(s.jobs.size())) {
    s.jobs.push_back(std::move(job));
    s.work.notify_one();
    return true;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, s.stackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  s.jobs.push_back(std::move(job));
  int rc = pthread_create(&thread, &attr, State::workerMain, state_);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // The lock is held from push to pop, so no worker can have taken the job.
    s.jobs.pop_back();
    return false;
  }
  ++s.started;
  return true;
}

int WorkerPool::started() const {
  std::lock_guard lock(state_->mu);
  return state_->started;
}

int WorkerPool::idle() const {
  std::lock_guard lock(state_->mu);
  return state_->idle;
}

}  // namespace brindlow
