/*
 * Formats log lines and writes each one to standard error. write stamps the line with the current
 * time and process id and formats it with formatLine. writeRaw then sends the whole line in one
 * write while holding a single process-wide mutex, so lines from concurrent threads never
 * interleave. plain, fatal and unhandledError build on the same path: fatal ends the process with
 * _exit(255) after its line, and unhandledError pauses the caller briefly after each report.
 */
#include "platform/log/log.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform/base/file.h"
#include "platform/base/quote.h"

namespace brindlow::log {

namespace {

// A function-local static is built on first use, so the lock exists even for a line written during
// another unit's static initialization.
std::mutex& outputMutex() {
  static std::mutex mu;
  return mu;
}

struct LocalTime {
  std::tm tm;
  long micros;
};

// Splits a time point into whole seconds for localtime_r and a 0 to 999999 microsecond remainder.
LocalTime toLocal(Clock::time_point when) {
  static std::once_flag tzOnce;
  // localtime_r need not read TZ itself, so tzset runs once, before the first conversion.
  std::call_once(tzOnce, [] { tzset(); });
  auto sinceEpoch = when.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch - secs).count();
  // duration_cast truncates toward zero, so 1.5 s before the epoch gives secs -1 and micros
  // -500000; this turns that into secs -2 and micros 500000.
  if (micros < 0) {
    micros += 1000000;
    secs -= std::chrono::seconds(1);
  }
  std::time_t t = static_cast<std::time_t>(secs.count());
  LocalTime lt{};
  localtime_r(&t, &lt.tm);
  lt.micros = static_cast<long>(micros);
  return lt;
}

// "src/a/b.cpp" gives "b.cpp"; a path without a slash is returned whole.
std::string_view baseName(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// An empty line becomes "\n"; a line already ending in a line feed gets no second one.
void endLine(std::string& line) {
  if (line.empty() || line.back() != '\n') line += '\n';
}

}  // namespace

std::string formatLine(Severity severity, Clock::time_point when, long pid, std::string_view file,
                       int line, std::string_view message) {
  // Indexed by the Severity value, so the order here must match the enum: Info, Warning, Error,
  // Fatal.
  static constexpr char kLetters[] = {'I', 'W', 'E', 'F'};
  LocalTime lt = toLocal(when);
  char head[96];
  // For example "E0102 15:04:05.000123    4242 ": the pid is taken modulo 10,000,000, so it never
  // prints more than seven digits.
  int n = std::snprintf(head, sizeof head, "%c%02d%02d %02d:%02d:%02d.%06ld %7ld ",
                        kLetters[static_cast<int>(severity)], lt.tm.tm_mon + 1, lt.tm.tm_mday,
                        lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec, lt.micros, pid % 10000000);
  std::string out(head, static_cast<size_t>(n));
  out += baseName(file);
  out += ':';
  out += std::to_string(line);
  out += "] ";
  out += message;
  endLine(out);
  return out;
}

std::string formatPlainLine(Clock::time_point when, std::string_view message) {
  LocalTime lt = toLocal(when);
  char head[48];
  // Gives a header such as "2006/01/02 15:04:05 ", with no severity, pid or source position.
  int n = std::snprintf(head, sizeof head, "%04d/%02d/%02d %02d:%02d:%02d ", lt.tm.tm_year + 1900,
                        lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
  std::string out(head, static_cast<size_t>(n));
  out += message;
  endLine(out);
  return out;
}

// A one-line text is quoted; "a\nb" becomes err=<, a line feed, "\ta", "\tb", then " >", and a
// trailing line feed adds no empty line.
std::string unhandledErrorMessage(std::string_view errorText) {
  std::string out = "\"Unhandled Error\" err=";
  if (errorText.find('\n') == std::string_view::npos) {
    out += quote(errorText);
  } else {
    out += "<\n";
    size_t start = 0;
    while (start < errorText.size()) {
      size_t nl = errorText.find('\n', start);
      size_t end = nl == std::string_view::npos ? errorText.size() : nl;
      out += '\t';
      out += errorText.substr(start, end - start);
      out += '\n';
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    out += " >";
  }
  out += " logger=\"UnhandledError\"";
  return out;
}

void writeRaw(std::string_view bytes) {
  // Holding the lock across the whole write keeps concurrent lines from mixing.
  std::lock_guard lock(outputMutex());
  // A log line that cannot be written has nowhere else to go.
  (void)writeFully(STDERR_FILENO, bytes);
}

void write(Severity severity, const char* file, int line, std::string_view message) {
  writeRaw(formatLine(severity, Clock::now(), static_cast<long>(::getpid()), file, line, message));
}

void fatal(const char* file, int line, std::string_view message) {
  write(Severity::Fatal, file, line, message);
  // Lines leave unbuffered in one write, so nothing is left to flush.
  ::_exit(255);
}

void plain(std::string_view message) { writeRaw(formatPlainLine(Clock::now(), message)); }

void unhandledError(const char* file, int line, std::string_view errorText) {
  write(Severity::Error, file, line, unhandledErrorMessage(errorText));
  // Each report blocks the caller for 1 ms, so a loop that keeps reporting errors emits at most
  // about a thousand lines a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace brindlow::log
