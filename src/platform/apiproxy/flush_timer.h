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

// Runs callbacks at their time in one background task, started on first use.
// Callbacks must be short: every answer's timer waits behind them.
class TimerQueue {
 public:
  static TimerQueue& instance();
  void schedule(SteadyClock::time_point when, std::function<void()> callback);

 private:
  TimerQueue();
  struct Impl;
  Impl* impl_;  // never freed: the task lives as long as the process
};

// Writes an answer's body and flushes it: after every write when latency is
// negative, else at most `latency` after data was written (the timed flush
// runs in a flush worker). The worker and the writer use the answer under one lock; after stop() the timer neither fires
// nor flushes.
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
  void arm();
  static void fire(const std::weak_ptr<State>& weak, uint64_t generation);
  void flushIfDue();
  std::shared_ptr<State> state_;
};

}  // namespace brindlow::apiproxy
