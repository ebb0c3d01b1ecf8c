/*
 * Builds what the server logs when a handler fails: a name for a code address, this task's stack
 * as symbol lines, and the current exception's text. Each falls back to "?" or a raw name when
 * lookup or demangling fails.
 */
#include "platform/http/handler_panic.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <typeinfo>

namespace brindlow::http {

namespace {

// Longest trace in a panic line.
constexpr size_t kMaxTrace = 64 << 10;

}  // namespace

std::string describeCaller(void* address) {
  Dl_info info{};
  std::string function = "?";
  std::string object = "?";
  uintptr_t offset = 0;
  if (address && dladdr(address, &info) != 0) {
    if (info.dli_sname) {
      int status = 0;
      // The demangled name is malloc'ed and freed here; a nonzero status keeps the mangled name.
      char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      function = status == 0 && demangled ? demangled : info.dli_sname;
      std::free(demangled);
    }
    if (info.dli_fname) {
      object = info.dli_fname;
      if (size_t slash = object.rfind('/'); slash != std::string::npos) object = object.substr(slash + 1);
    }
    // Offset within the loaded object: address 0x7f0000001234 in an object based at 0x7f0000000000
    // gives "+0x1234".
    offset = reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_fbase);
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "+0x%zx", static_cast<size_t>(offset));
  return function + " (" + object + ":" + buf + ")";
}

std::string stackTrace() {
  void* frames[128];
  int n = backtrace(frames, 128);
  std::string out;
  char** symbols = backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    std::string line = symbols ? symbols[i] : "?";
    // Stops before the line that would pass kMaxTrace, so only whole lines are kept.
    if (out.size() + line.size() + 1 > kMaxTrace) break;
    out += line;
    out += '\n';
  }
  std::free(symbols);
  return out;
}

std::string currentExceptionText() {
  try {
    // Rethrows the exception being handled to test its kind; outside a catch block this calls
    // std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return "unknown exception";
    int status = 0;
    char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string text = status == 0 && demangled ? demangled : type->name();
    std::free(demangled);
    return text;
  }
}

}  // namespace brindlow::http
