#include "platform/apiproxy/flush_timer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/task_stack.h"
#include "platform/base/worker_pool.h"

namespace brindlow::apiproxy {

namespace {
// How early an entry may run when the timer task is awake anyway.
constexpr std::chrono::milliseconds kSlack{5};
}  // namespace

struct TimerQueue::Impl {
  struct Entry {
    SteadyClock::time_point when;
    uint64_t seq;  // keeps entries with equal times in order
    std::function<void()> callback;
    bool operator>(const Entry& o) const { return when != o.when ? when > o.when : seq > o.seq; }
  };

  std::mutex mu;
  std::condition_variable cv;
  // A heap with the earliest entry in front: popping moves it to the back,
  // where its callback can be moved out.
  std::vector<Entry> entries;
  uint64_t nextSeq = 0;

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      if (entries.empty()) {
        cv.wait(lock);
        continue;
      }
      // Entries due within the slack run with this wake-up: one wake-up
      // serves a burst of answers instead of one each.
      auto when = entries.front().when;
      if (SteadyClock::now() + kSlack < when) {
        cv.wait_until(lock, when);
        continue;
      }
      // Every entry due within the slack in one go: the lock is wanted by
      // each answer that arms a timer.
      auto limit = SteadyClock::now() + kSlack;
      std::vector<std::function<void()>> due;
      while (!entries.empty() && entries.front().when <= limit) {
        std::pop_heap(entries.begin(), entries.end(), std::greater<Entry>());
        due.push_back(std::move(entries.back().callback));
        entries.pop_back();
      }
      lock.unlock();
      for (auto& callback : due) callback();
      due.clear();
      lock.lock();
    }
  }
};

TimerQueue::TimerQueue() : impl_(new Impl) {
  std::thread([impl = impl_] { impl->run(); }).detach();
}

TimerQueue& TimerQueue::instance() {
  // Never destroyed: answers in progress may still schedule at exit.
  static TimerQueue* queue = new TimerQueue;
  return *queue;
}

void TimerQueue::schedule(SteadyClock::time_point when, std::function<void()> callback) {
  bool earliest;
  {
    std::lock_guard lock(impl_->mu);
    auto& entries = impl_->entries;
    earliest = entries.empty() || when < entries.front().when;
    entries.push_back(Impl::Entry{when, impl_->nextSeq++, std::move(callback)});
    std::push_heap(entries.begin(), entries.end(), std::greater<Impl::Entry>());
  }
  // Answers arm their timers with the same delay, so a new entry is seldom
  // the earliest: the timer task needs no wake-up for the others.
  if (earliest) impl_->cv.notify_one();
}

namespace {
// Timed flushes run here, never in the timer task: a flush blocks while the
// client's socket is full, and that must hold up only its own answer.
WorkerPool& flushWorkers() {
  static auto* pool = new WorkerPool(taskStack(256 << 10, 2 << 20));  // never destroyed: workers are detached
  return *pool;
}
}  // namespace

struct LatencyWriter::State {
  std::mutex mu;  // the answer's lock: writes and flushes of both tasks
  http::ResponseWriter* w;
  std::chrono::milliseconds latency;
  bool flushPending = false;
  bool stopped = false;
  std::atomic<uint64_t> generation{0};  // of the armed timer; older timers do nothing
  std::atomic<bool> due{false};  // a timer fired while the writer held the lock

  State(http::ResponseWriter& writer, std::chrono::milliseconds l) : w(&writer), latency(l) {}
};

LatencyWriter::LatencyWriter(http::ResponseWriter& w, std::chrono::milliseconds latency)
    : state_(std::make_shared<State>(w, latency)) {}

LatencyWriter::~LatencyWriter() { stop(); }

// Called with the lock held.
void LatencyWriter::arm() {
  State& s = *state_;
  s.flushPending = true;
  uint64_t generation = ++s.generation;
  TimerQueue::instance().schedule(SteadyClock::now() + s.latency,
                                  [weak = std::weak_ptr<State>(state_), generation] { fire(weak, generation); });
}

// In the timer task, which must never wait for a client: the flush itself
// runs in a worker.
void LatencyWriter::fire(const std::weak_ptr<State>& weak, uint64_t generation) {
  auto s = weak.lock();
  if (!s || s->generation.load() != generation) return;
  s->due.store(true);
  // A worker that cannot start leaves the answer due: its writer flushes it
  // after the next write.
  flushWorkers().run([s = std::move(s), generation] {
    // A writer holding the lock flushes a due answer itself after its write.
    std::lock_guard lock(s->mu);
    if (s->stopped || !s->flushPending || s->generation != generation || !s->due.exchange(false)) return;
    s->w->flush();
    s->flushPending = false;
  });
}

void LatencyWriter::start() {
  std::lock_guard lock(state_->mu);
  if (state_->latency.count() < 0) {
    state_->w->flush();
  } else {
    arm();
  }
}

// Called with the lock held.
void LatencyWriter::flushIfDue() {
  State& s = *state_;
  if (s.due.exchange(false) && s.flushPending) {
    s.w->flush();
    s.flushPending = false;
  }
}

Result<void> LatencyWriter::write(const void* data, size_t len) {
  std::lock_guard lock(state_->mu);
  State& s = *state_;
  if (auto written = s.w->write(data, len); !written) return written;
  if (s.latency.count() < 0) {
    s.w->flush();
    return {};
  }
  flushIfDue();
  if (!s.flushPending) arm();
  return {};
}

void LatencyWriter::flush() {
  std::lock_guard lock(state_->mu);
  state_->w->flush();
  state_->flushPending = false;
  state_->due.store(false);
}

void LatencyWriter::stop() {
  std::lock_guard lock(state_->mu);
  state_->stopped = true;
  state_->flushPending = false;
}

}  // namespace brindlow::apiproxy
