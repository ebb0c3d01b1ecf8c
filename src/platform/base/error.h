#pragma once
// Errors of this program: a code that callers branch on, the fixed message
// text users and logs see, and the system error number when a system call
// failed. Thrown during start-up and configuration loading; carried as values
// (Result) on the request path, where nothing throws.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace brindlow {

// What kind of failure an Error is. Callers decide on the code, never on the
// text; the text stays what users and tests see.
enum class ErrorCode : uint8_t {
  Failed,         // any failure no caller tells apart
  Closed,         // the stream was closed under the call ("use of closed network connection")
  Canceled,       // the request's cancellation fired
  Timeout,        // a deadline passed ("i/o timeout")
  // The next four come from the readers that frame messages (lines, heads,
  // bodies), never from a byte stream itself: a stream's failure keeps its
  // own code, so callers can tell the peer's framing from a broken stream.
  End,            // the stream ended before the first byte of a part ("EOF")
  UnexpectedEnd,  // the stream ended inside a part ("unexpected EOF")
  TooLarge,       // a size limit or byte budget ran out inside a part
  Malformed,      // bytes from the peer that do not form the part
  Aborted,        // the handler abandoned its answer: cut the connection, log nothing
};

class Error : public std::runtime_error {
 public:
  explicit Error(std::string message, int sysErrno = 0)
      : std::runtime_error(std::move(message)), sysErrno_(sysErrno) {}
  Error(ErrorCode code, std::string message, int sysErrno = 0)
      : std::runtime_error(std::move(message)), sysErrno_(sysErrno), code_(code) {}
  const char* message() const noexcept { return what(); }
  ErrorCode code() const noexcept { return code_; }
  bool is(ErrorCode code) const noexcept { return code_ == code; }
  // errno of the failed system call, 0 when the failure was not one.
  int sysErrno() const noexcept { return sysErrno_; }

 private:
  int sysErrno_;
  ErrorCode code_ = ErrorCode::Failed;
};

// The lower-case system description of an errno value ("no such file or
// directory"), as error texts of this program show it.
std::string errnoText(int err);

// Error of a failed system call on a named object: "<op> <name>: <description>".
Error sysError(const std::string& op, const std::string& name, int err);

// Reached only by a programming fault: value() of a failed Result, or error()
// of a successful one. Prints what happened to standard error and aborts.
[[noreturn]] void resultMisuse(const char* call, const Error* error) noexcept;

// A value or an Error. Success holds only the value: building, moving and
// testing it allocates nothing.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & {
    if (!ok()) resultMisuse("value()", std::get_if<1>(&v_));
    return *std::get_if<0>(&v_);
  }
  const T& value() const& {
    if (!ok()) resultMisuse("value()", std::get_if<1>(&v_));
    return *std::get_if<0>(&v_);
  }
  T&& value() && { return std::move(value()); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const {
    if (ok()) resultMisuse("error()", nullptr);
    return *std::get_if<1>(&v_);
  }
  // The failure's code; only on a failed Result.
  ErrorCode code() const { return error().code(); }

 private:
  std::variant<T, Error> v_;
};

// Success or an Error; success is an empty optional.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() noexcept = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT: implicit by design
  bool ok() const noexcept { return !err_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const {
    if (ok()) resultMisuse("error()", nullptr);
    return *err_;
  }
  ErrorCode code() const { return error().code(); }

 private:
  std::optional<Error> err_;
};

}  // namespace brindlow
