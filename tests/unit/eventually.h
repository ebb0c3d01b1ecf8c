#pragma once
// Waiting for a condition another task brings about, with a bound: a test
// fails instead of hanging when it never comes.

#include <chrono>
#include <functional>
#include <thread>

namespace brindlow {

// Waits until cond holds, at most limitMs; false when it never did.
inline bool eventually(const std::function<bool()>& cond, int limitMs = 20000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace brindlow
