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
  struct Slot {
    SteadyClock::time_point when;
    uint64_t seq;  // keeps entries with equal times in order
    uint64_t tag;
    std::shared_ptr<Entry> entry;
    bool before(const Slot& o) const { return when != o.when ? when < o.when : seq < o.seq; }
  };

  std::mutex mu;
  std::condition_variable cv;
  // A binary heap, the earliest entry in front; each entry knows its place,
  // so a cancelled one leaves at once instead of waiting for its time.
  std::vector<Slot> heap;
  uint64_t nextSeq = 0;
  std::vector<Slot> due;  // the timer task's, reused from wake-up to wake-up

  void place(size_t i) { heap[i].entry->slot_ = i; }

  void up(size_t i) {
    while (i > 0) {
      size_t parent = (i - 1) / 2;
      if (!heap[i].before(heap[parent])) return;
      std::swap(heap[i], heap[parent]);
      place(i);
      place(parent);
      i = parent;
    }
  }

  void down(size_t i) {
    for (;;) {
      size_t first = i;
      for (size_t child : {2 * i + 1, 2 * i + 2})
        if (child < heap.size() && heap[child].before(heap[first])) first = child;
      if (first == i) return;
      std::swap(heap[i], heap[first]);
      place(i);
      place(first);
      i = first;
    }
  }

  Slot removeAt(size_t i) {
    Slot out = std::move(heap[i]);
    out.entry->slot_ = Entry::kIdle;
    if (i + 1 != heap.size()) {
      heap[i] = std::move(heap.back());
      heap.pop_back();
      place(i);
      down(i);
      up(i);
    } else {
      heap.pop_back();
    }
    return out;
  }

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      if (heap.empty()) {
        cv.wait(lock);
        continue;
      }
      // Entries due within the slack run with this wake-up: one wake-up
      // serves a burst of answers instead of one each.
      auto when = heap.front().when;
      if (SteadyClock::now() + kSlack < when) {
        cv.wait_until(lock, when);
        continue;
      }
      // Every entry due within the slack in one go: the lock is wanted by
      // each answer that arms a timer.
      auto limit = SteadyClock::now() + kSlack;
      while (!heap.empty() && heap.front().when <= limit) due.push_back(removeAt(0));
      lock.unlock();
      for (Slot& slot : due) slot.entry->fire(slot.tag);
      due.clear();
      lock.lock();
    }
  }
};

namespace {
// A one-off callback as an entry.
struct CallbackEntry : TimerQueue::Entry {
  explicit CallbackEntry(std::function<void()> f) : callback(std::move(f)) {}
  void fire(uint64_t) override { callback(); }
  std::function<void()> callback;
};
}  // namespace

TimerQueue::TimerQueue() : impl_(new Impl) {
  std::thread([impl = impl_] { impl->run(); }).detach();
}

TimerQueue& TimerQueue::instance() {
  // Never destroyed: answers in progress may still schedule at exit.
  static TimerQueue* queue = new TimerQueue;
  return *queue;
}

void TimerQueue::schedule(SteadyClock::time_point when, std::function<void()> callback) {
  arm(std::make_shared<CallbackEntry>(std::move(callback)), when, 0);
}

void TimerQueue::arm(const std::shared_ptr<Entry>& entry, SteadyClock::time_point when, uint64_t tag) {
  bool earliest;
  {
    std::lock_guard lock(impl_->mu);
    auto& heap = impl_->heap;
    if (entry->slot_ == Entry::kIdle) {
      heap.push_back(Impl::Slot{when, impl_->nextSeq++, tag, entry});
      impl_->place(heap.size() - 1);
      impl_->up(heap.size() - 1);
    } else {
      Impl::Slot& slot = heap[entry->slot_];
      slot.when = when;
      slot.seq = impl_->nextSeq++;
      slot.tag = tag;
      size_t at = entry->slot_;
      impl_->down(at);
      impl_->up(entry->slot_);
    }
    earliest = entry->slot_ == 0;
  }
  // Answers arm their timers with the same delay, so a new entry is seldom
  // the earliest: the timer task needs no wake-up for the others.
  if (earliest) impl_->cv.notify_one();
}

void TimerQueue::cancel(Entry& entry) {
  std::shared_ptr<Entry> removed;  // let go after the lock: the caller holds entry anyway
  std::lock_guard lock(impl_->mu);
  if (entry.slot_ == Entry::kIdle) return;
  removed = std::move(impl_->removeAt(entry.slot_).entry);
}

namespace {
// Timed flushes run here, never in the timer task: a flush blocks while the
// client's socket is full, and that must hold up only its own answer.
WorkerPool& flushWorkers() {
  static auto* pool = new WorkerPool(taskStack(256 << 10, 2 << 20));  // never destroyed: workers are detached
  return *pool;
}
}  // namespace

struct LatencyWriter::State : TimerQueue::Entry, std::enable_shared_from_this<State> {
  std::mutex mu;  // the answer's lock: writes and flushes of both tasks
  http::ResponseWriter* w = nullptr;
  std::chrono::milliseconds latency{0};
  bool flushPending = false;
  bool stopped = false;
  std::atomic<uint64_t> generation{0};  // of the armed timer; older timers do nothing
  std::atomic<bool> due{false};  // a timer fired while the writer held the lock

  // In the timer task, which must never wait for a client: the flush itself
  // runs in a worker.
  void fire(uint64_t armed) override {
    if (generation.load() != armed) return;
    due.store(true);
    // A worker that cannot start leaves the answer due: its writer flushes it
    // after the next write.
    flushWorkers().run([s = shared_from_this(), armed] {
      // A writer holding the lock flushes a due answer itself after its write.
      std::lock_guard lock(s->mu);
      if (s->stopped || !s->flushPending || s->generation != armed || !s->due.exchange(false)) return;
      s->w->flush();
      s->flushPending = false;
    });
  }
};

// One answer at a time per connection task: its state block is reused once
// nothing else (a queued timer, a flush worker) holds it.
std::shared_ptr<LatencyWriter::State> LatencyWriter::stateFor(http::ResponseWriter& w,
                                                              std::chrono::milliseconds latency) {
  thread_local std::shared_ptr<State> spare;
  if (!spare || spare.use_count() != 1) spare = std::make_shared<State>();
  // Under the lock: the last flush worker that held the block let it go
  // after its own unlock.
  std::lock_guard lock(spare->mu);
  spare->w = &w;
  spare->latency = latency;
  spare->flushPending = false;
  spare->stopped = false;
  spare->due.store(false);
  return spare;
}

LatencyWriter::LatencyWriter(http::ResponseWriter& w, std::chrono::milliseconds latency)
    : state_(stateFor(w, latency)) {}

LatencyWriter::~LatencyWriter() { stop(); }

// Called with the lock held.
void LatencyWriter::arm() {
  State& s = *state_;
  s.flushPending = true;
  TimerQueue::instance().arm(state_, SteadyClock::now() + s.latency, ++s.generation);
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
  if (state_->stopped) return;
  state_->stopped = true;
  state_->flushPending = false;
  // The timer leaves the queue now rather than firing for nothing later.
  if (state_->latency.count() >= 0) TimerQueue::instance().cancel(*state_);
}

}  // namespace brindlow::apiproxy
