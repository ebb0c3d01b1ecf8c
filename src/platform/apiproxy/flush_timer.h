#pragma once
// Timed flushing of proxied answers. One process-wide timer task serves every
// answer; a LatencyWriter is one answer's writer with its flush rule.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/http/handler.h"

namespace brindlow::apiproxy {

using SteadyClock = std::chrono::steady_clock;

// Runs entries at their time in one background task, started on first use.
// Callbacks must be short: every answer's timer waits behind them.
class TimerQueue {
 public:
  // Something the queue runs at its time. The queue keeps it alive while it
  // is armed; arming and cancelling take no heap block.
  class Entry {
   public:
    virtual ~Entry() = default;
    // In the timer task; tag is the one given to arm().
    virtual void fire(uint64_t tag) = 0;

   private:
    friend class TimerQueue;
    size_t slot_ = kIdle;  // place in the heap, under the queue's lock
    static constexpr size_t kIdle = ~size_t{0};
  };

  static TimerQueue& instance();
  // Runs callback once at its time; it cannot be cancelled.
  void schedule(SteadyClock::time_point when, std::function<void()> callback);
  // Runs entry->fire(tag) at when; an entry already armed moves to the new
  // time and tag.
  void arm(const std::shared_ptr<Entry>& entry, SteadyClock::time_point when, uint64_t tag);
  // Takes entry out of the queue; a fire already under way still runs.
  void cancel(Entry& entry);

 private:
  TimerQueue();
  struct Impl;
  Impl* impl_;  // never freed: the task lives as long as the process
};

// Writes an answer's body and flushes it: after every write when latency is
// negative, else at most `latency` after data was written (the timed flush
// runs in a flush worker). The worker and the writer use the answer under
// one lock; after stop() the timer neither fires nor flushes.
class LatencyWriter {
 public:
  LatencyWriter(http::ResponseWriter& w, std::chrono::milliseconds latency);
  ~LatencyWriter();
  LatencyWriter(const LatencyWriter&) = delete;
  LatencyWriter& operator=(const LatencyWriter&) = delete;

  // Flushes at once, or arms the timer that flushes the head.
  void start();
  // Fails when the local client cannot take the bytes.
  Result<void> write(const void* data, size_t len);
  // Flushes now, under the answer's lock.
  void flush();
  void stop();

 private:
  struct State;
  static std::shared_ptr<State> stateFor(http::ResponseWriter& w, std::chrono::milliseconds latency);
  void arm();
  void flushIfDue();
  std::shared_ptr<State> state_;
};

}  // namespace brindlow::apiproxy
