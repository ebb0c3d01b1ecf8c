#pragma once
// Keeps the memory allocator from holding on to memory after bursts.

#include <cstddef>

namespace brindlow {

// With one thread per connection, glibc's allocator gives busy threads arenas
// of their own (up to eight per core), and memory freed into them stays
// there: a burst of connections leaves the process a hundred megabytes
// larger for good. This caps the arenas and starts a background task that
// hands freed memory back to the system once a burst is over. Call once, after
// the signal mask is set (the task inherits it) and before serving starts.
// Does nothing where the allocator is not glibc's.
void tuneAllocatorForBursts();

// Hands back to the system the pages of the calling thread's stack below its
// current frame, so that a thread about to wait a long time keeps only the
// stack it is using. Their contents are gone: call it with nothing of value
// below the caller's frame. Does nothing where the stack's bounds are unknown.
void releaseUnusedStack();

// The calling task's scratch buffer of kTaskBufferSize bytes (an answer's
// body copy): made at first use and kept for the task's next requests, so a
// busy task does not allocate it per request. releaseTaskBuffer() gives it
// back, for a task about to wait a long time.
constexpr size_t kTaskBufferSize = 32 * 1024;
char* taskBuffer();
void releaseTaskBuffer();

}  // namespace brindlow
