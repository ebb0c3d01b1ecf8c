#pragma once
// Test shorthands over Result: the count form of a read for loops, and the
// text of a failure for tables of expected messages.

#include <sys/types.h>

#include <string>

#include "platform/base/error.h"

namespace brindlow {

// Bytes read, 0 at the end, -1 on failure.
inline ssize_t countOf(const Result<size_t>& r) { return r.ok() ? static_cast<ssize_t>(*r) : -1; }

// "" on success, else the failure's text.
inline std::string textOf(const Result<void>& r) { return r.ok() ? std::string() : r.error().message(); }

}  // namespace brindlow
