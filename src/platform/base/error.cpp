/*
 * Builds the texts of system-call failures and aborts the process when a Result is misused.
 */
#include "platform/base/error.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace brindlow {

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  std::string text = strerror_r(err, buf, sizeof buf);
#else
  std::string text = strerror_r(err, buf, sizeof buf) == 0 ? buf : "unknown error";
#endif
  // Lower-cases the first letter only when the second is not upper-case, so "No such file" becomes
  // "no such file" while a text opening with an initialism keeps its capitals.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error sysError(const std::string& op, const std::string& name, int err) {
  return Error(op + " " + name + ": " + errnoText(err), err);
}

void resultMisuse(const char* call, const Error* error) noexcept {
  if (error) {
    std::fprintf(stderr, "brindlow: Result::%s on a failure: %s\n", call, error->message());
  } else {
    std::fprintf(stderr, "brindlow: Result::%s on a success\n", call);
  }
  // Flushed before abort so the message is written before the process dies.
  std::fflush(stderr);
  std::abort();
}

}  // namespace brindlow
