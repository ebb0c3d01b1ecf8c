#pragma once
// The levelled logger (I/W/E/F lines with a header), the plain line logger
// ("2006/01/02 15:04:05 message") and the unhandled-error report. Every line
// leaves in one write to standard error, under one lock.
//
// Use the macros: they record the file and line of the reporting statement.
//   LOG_ERROR("Error while proxying request: ", err.message());
//   LOG_FATAL("failed to initialize kubeconfig", err);   // exits with 255

#include <chrono>
#include <concepts>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/base/error.h"

namespace brindlow::log {

enum class Severity { Info, Warning, Error, Fatal };

using Clock = std::chrono::system_clock;

// The whole line of the levelled logger: header, message, and a line feed
// unless the message ends with one.
std::string formatLine(Severity severity, Clock::time_point when, long pid, std::string_view file,
                       int line, std::string_view message);

// The whole line of the plain line logger.
std::string formatPlainLine(Clock::time_point when, std::string_view message);

// The message of the unhandled-error report for an error text.
std::string unhandledErrorMessage(std::string_view errorText);

// Writes one line of the levelled logger.
void write(Severity severity, const char* file, int line, std::string_view message);

// Writes the fatal line and ends the process with status 255.
[[noreturn]] void fatal(const char* file, int line, std::string_view message);

// Writes one line of the plain line logger.
void plain(std::string_view message);

// The unhandled-error report: one error line, then this task pauses 1 ms.
void unhandledError(const char* file, int line, std::string_view errorText);

// Writes bytes to standard error in one write under the logger's lock.
void writeRaw(std::string_view bytes);

namespace detail {

template <typename T>
concept Text = std::is_convertible_v<const T&, std::string_view>;

template <typename T>
std::string plainText(const T& v) {
  if constexpr (Text<T>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_base_of_v<std::exception, T>) {
    return v.what();
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(v);
  } else {
    static_assert(Text<T>, "unsupported log operand");
  }
}

}  // namespace detail

// Operands printed side by side; a space stands between two neighbours only
// when neither of them is a text.
template <typename... Args>
std::string sprint(const Args&... args) {
  std::string out;
  bool prevText = true;
  bool first = true;
  auto one = [&](const auto& a) {
    using T = std::decay_t<decltype(a)>;
    bool isText = detail::Text<T>;
    if (!first && !isText && !prevText) out += ' ';
    out += detail::plainText(a);
    prevText = isText;
    first = false;
  };
  (one(args), ...);
  return out;
}

}  // namespace brindlow::log

#define LOG_INFO(...) \
  ::brindlow::log::write(::brindlow::log::Severity::Info, __FILE__, __LINE__, ::brindlow::log::sprint(__VA_ARGS__))
#define LOG_WARNING(...) \
  ::brindlow::log::write(::brindlow::log::Severity::Warning, __FILE__, __LINE__, ::brindlow::log::sprint(__VA_ARGS__))
#define LOG_ERROR(...) \
  ::brindlow::log::write(::brindlow::log::Severity::Error, __FILE__, __LINE__, ::brindlow::log::sprint(__VA_ARGS__))
#define LOG_FATAL(...) ::brindlow::log::fatal(__FILE__, __LINE__, ::brindlow::log::sprint(__VA_ARGS__))
#define LOG_UNHANDLED_ERROR(text) ::brindlow::log::unhandledError(__FILE__, __LINE__, (text))
