#pragma once
// Tasks that run timed flushes of answers. A flush blocks while the local
// client's socket is full (a suspended laptop, a stuck tool), so it must
// never run in the timer task that serves every answer: each flush goes to
// an idle worker, and a new worker starts when all are busy. Workers that
// stay idle for a while end.

#include <functional>

namespace brindlow::apiproxy {

class FlushWorkers {
 public:
  static FlushWorkers& instance();

  // Runs job in a worker; never waits for a busy one.
  void run(std::function<void()> job);

 private:
  FlushWorkers();
  struct Impl;
  Impl* impl_;  // never freed: workers may be running at exit
};

}  // namespace brindlow::apiproxy
