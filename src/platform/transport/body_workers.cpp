#include "platform/transport/body_workers.h"

#include "platform/base/task_stack.h"
#include "platform/base/worker_pool.h"

namespace brindlow::transport {

namespace {

WorkerPool& workers() {
  // A body copy needs little stack: its buffer is on the heap.
  static auto* pool = new WorkerPool(taskStack(256 << 10, 2 << 20));  // never destroyed: workers are detached
  return *pool;
}

}  // namespace

bool runBodyTask(std::function<void()> job) { return workers().run(std::move(job)); }

int bodyWorkersStarted() { return workers().started(); }

int bodyWorkersIdle() { return workers().idle(); }

}  // namespace brindlow::transport
