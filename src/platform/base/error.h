#pragma once
// Errors of this program: a message text, and the system error number when a
// system call failed. Thrown during start-up and configuration loading;
// carried as values (Result) on the request path.

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace brindlow {

class Error : public std::runtime_error {
 public:
  explicit Error(std::string message, int sysErrno = 0)
      : std::runtime_error(std::move(message)), sysErrno_(sysErrno) {}
  const char* message() const noexcept { return what(); }
  // errno of the failed system call, 0 when the failure was not one.
  int sysErrno() const noexcept { return sysErrno_; }

 private:
  int sysErrno_;
};

// The lower-case system description of an errno value ("no such file or
// directory"), as error texts of this program show it.
std::string errnoText(int err);

// Error of a failed system call on a named object: "<op> <name>: <description>".
Error sysError(const std::string& op, const std::string& name, int err);

// A value or an Error.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}        // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}    // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)), ok_(false) {}  // NOLINT
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return err_; }

 private:
  Error err_{""};
  bool ok_ = true;
};

}  // namespace brindlow
