#pragma once
// Stack sizes of tasks that only block in reads and writes. A small stack
// keeps a thread per connection cheap; the address sanitizer needs several
// times more.

#include <cstddef>

namespace brindlow {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// plain in an ordinary build, underSanitizer in one with the address sanitizer.
constexpr size_t taskStack(size_t plain, size_t underSanitizer) {
  return kAddressSanitizer ? underSanitizer : plain;
}

}  // namespace brindlow
