#pragma once
// Test shorthand for loops over reads: the count form of a read's result.

#include <sys/types.h>

#include "platform/base/error.h"

namespace brindlow {

// Bytes read, 0 at the end, -1 on failure.
inline ssize_t countOf(const Result<size_t>& r) { return r.ok() ? static_cast<ssize_t>(*r) : -1; }

}  // namespace brindlow
