#pragma once
// Tasks kept for reuse that run short jobs handed to them. A job never waits
// for a busy worker: when all are busy a new one starts, so a job blocked for
// long (a full socket) holds up only itself. Workers idle for 30 s end.

#include <cstddef>
#include <functional>

namespace brindlow {

class WorkerPool {
 public:
  // stackBytes: each worker's stack (its jobs keep their buffers on the heap).
  explicit WorkerPool(size_t stackBytes);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs job on an idle worker, or on a new one when all are busy. False
  // when no worker could be started (job not run).
  bool run(std::function<void()> job);

  // Workers started since the pool was made, and those idle now.
  int started() const;
  int idle() const;

 private:
  struct State;
  State* state_;  // never freed: detached workers use it until they end
};

}  // namespace brindlow
