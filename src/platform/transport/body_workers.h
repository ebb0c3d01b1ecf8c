#pragma once
// Tasks that write request bodies toward the API server (what did not go
// with the head) while the requesting task reads the answer. Workers are
// kept for reuse: a burst of uploads starts only as many as run at once,
// with small stacks, and an idle worker ends after 30 s.

#include <functional>

namespace brindlow::transport {

// Runs job on an idle worker, or on a new one when all are busy. False when
// no worker could be started (job not run).
bool runBodyTask(std::function<void()> job);

// Workers started since the process began, and those idle now; for tests.
int bodyWorkersStarted();
int bodyWorkersIdle();

}  // namespace brindlow::transport
