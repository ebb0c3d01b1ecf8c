// Benchmark-only preload library (not a test): counts heap allocations of
// the process it is loaded into. SIGUSR2 writes one line to standard error,
// "alloc-count: CALLS BYTES", the totals since start; two such lines around
// a run of N requests give the allocations per request.
//
// Usage: LD_PRELOAD=path/to/liballoc_count.so program ...   (glibc only)

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

std::atomic<uint64_t> calls{0};
std::atomic<uint64_t> bytes{0};

void count(size_t n) {
  calls.fetch_add(1, std::memory_order_relaxed);
  bytes.fetch_add(n, std::memory_order_relaxed);
}

// Decimal digits of v at the end of buf; returns where they start.
char* digits(char* end, uint64_t v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return end;
}

// Signal handler: only write(2) and stack memory.
void report(int) {
  char line[96];
  char* p = line;
  for (const char* s = "alloc-count: "; *s; ++s) *p++ = *s;
  char num[24];
  char* d = digits(num + sizeof num, calls.load());
  while (d < num + sizeof num) *p++ = *d++;
  *p++ = ' ';
  d = digits(num + sizeof num, bytes.load());
  while (d < num + sizeof num) *p++ = *d++;
  *p++ = '\n';
  [[maybe_unused]] ssize_t n = ::write(2, line, static_cast<size_t>(p - line));
}

__attribute__((constructor)) void install() {
  struct sigaction sa {};
  sa.sa_handler = report;
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGUSR2, &sa, nullptr);
}

}  // namespace

extern "C" {

void* malloc(size_t n) {
  count(n);
  return __libc_malloc(n);
}

void* calloc(size_t k, size_t n) {
  count(k * n);
  return __libc_calloc(k, n);
}

void* realloc(void* p, size_t n) {
  count(n);
  return __libc_realloc(p, n);
}

void free(void* p) { __libc_free(p); }

void* memalign(size_t align, size_t n) {
  count(n);
  return __libc_memalign(align, n);
}

void* aligned_alloc(size_t align, size_t n) {
  count(n);
  return __libc_memalign(align, n);
}

int posix_memalign(void** out, size_t align, size_t n) {
  count(n);
  void* p = __libc_memalign(align, n);
  if (!p) return 12;  // ENOMEM
  *out = p;
  return 0;
}

}  // extern "C"
