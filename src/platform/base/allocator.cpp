#include "platform/base/allocator.h"

#include <chrono>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace brindlow {

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))

namespace {
// Two arenas keep contention low for the few threads that allocate at once,
// and halve the peak of a burst against the default.
constexpr int kArenas = 2;
// Freed memory the allocator may keep before it is handed back.
constexpr size_t kKeepFreeBytes = 4u << 20;
constexpr std::chrono::seconds kCheckEvery{2};
}  // namespace

void tuneAllocatorForBursts() {
  mallopt(M_ARENA_MAX, kArenas);
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(kCheckEvery);
      // Counting the free bytes is cheap next to trimming, which walks every
      // free chunk; trim only when a burst has left a lot behind.
      struct mallinfo2 info = mallinfo2();
      if (info.fordblks > kKeepFreeBytes) malloc_trim(0);
    }
  }).detach();
}

#else

void tuneAllocatorForBursts() {}

#endif

}  // namespace brindlow
