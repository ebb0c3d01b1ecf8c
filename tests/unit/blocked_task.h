#pragma once
// Knowing that a task waits in a blocking call, so that a test acts while it
// waits instead of after a pause that may be too short.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#ifdef __linux__
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace brindlow::testtasks {

// The calling task's id, for waitUntilBlocked.
inline long taskId() {
#ifdef __linux__
  return static_cast<long>(::syscall(SYS_gettid));
#else
  return 0;
#endif
}

// The tasks of this process (0 where the system does not show them).
inline size_t taskCount() {
  size_t n = 0;
#ifdef __linux__
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
#endif
  return n;
}

// Waits (at most 10 s) until the task is asleep in the kernel, that is
// blocked in its read, write, wait or dial, so that what the test does next
// is known to come while it waits. Elsewhere than Linux, a pause stands in.
inline void waitUntilBlocked(const std::atomic<long>& task) {
#ifdef __linux__
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    long id = task.load();
    if (id != 0) {
      std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      size_t paren = text.rfind(')');
      if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'S') return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "the task never blocked";
#else
  (void)task;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
#endif
}

}  // namespace brindlow::testtasks
