#include "platform/base/allocator.h"

#include <chrono>
#include <memory>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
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

#if defined(__GLIBC__)

void releaseUnusedStack() {
  thread_local uintptr_t lowest = 0;  // of this thread's stack
  if (lowest == 0) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* addr = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || addr == nullptr) return;
    lowest = reinterpret_cast<uintptr_t>(addr);
  }
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // This frame's locals and madvise's own call stay well within the 1 KiB
  // below the frame address.
  uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  uintptr_t end = (here - 1024) & ~(page - 1);
  uintptr_t begin = (lowest + page - 1) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

#else

void releaseUnusedStack() {}

#endif

namespace {
thread_local std::unique_ptr<char[]> scratch;
}  // namespace

char* taskBuffer() {
  if (!scratch) scratch.reset(new char[kTaskBufferSize]);
  return scratch.get();
}

void releaseTaskBuffer() { scratch.reset(); }

}  // namespace brindlow
