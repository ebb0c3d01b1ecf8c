#include "platform/base/allocator.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <thread>

namespace brindlow {
namespace {

#if defined(__GLIBC__)

// Touches about 64 KiB of stack below the caller and returns the address of
// the deepest byte it wrote.
__attribute__((noinline)) uintptr_t touchStack(int depth) {
  volatile char block[4096];
  std::memset(const_cast<char*>(block), depth, sizeof block);
  if (depth == 0) return reinterpret_cast<uintptr_t>(&block[0]);
  return touchStack(depth - 1) + (block[0] == 99 ? 1 : 0);
}

bool resident(uintptr_t address) {
  uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  unsigned char in = 0;
  EXPECT_EQ(mincore(reinterpret_cast<void*>(address & ~(page - 1)), 1, &in), 0);
  return in & 1;
}

// An idle connection's thread keeps only the stack it is using: the pages its
// last request touched go back, the caller's own frame stays as it was.
TEST(ReleaseUnusedStack, DropsPagesBelowTheCallerAndKeepsItsFrame) {
  std::thread([] {
    char mine[512];
    std::memset(mine, 0x5a, sizeof mine);
    uintptr_t deep = touchStack(15);
    ASSERT_TRUE(resident(deep));
    releaseUnusedStack();
    EXPECT_FALSE(resident(deep));
    for (char c : mine) ASSERT_EQ(c, 0x5a);
    // The stack is usable again below the caller.
    EXPECT_EQ(touchStack(15), deep);
  }).join();
}

#endif

}  // namespace
}  // namespace brindlow
