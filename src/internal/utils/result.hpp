#pragma once
// A small result type: a value or an error with a text, the way the rest of
// the system returns failures (g++ 12 has no std::expected).
#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace utils {

// Who a failure is about. kInternal (the default) is a fault on this side:
// the database unreachable or past its deadline, no hashing permit in time,
// a bug. kDenied is an answer about the caller's own request: for a login,
// the credentials themselves (unknown login, wrong password, inactive or
// deleted account, no active subscription, wrong role). Only kDenied login
// failures count toward a login lockout.
enum class ErrorKind { kInternal, kDenied };

// Error carries the text a caller may show or wrap ("config: JSON inválido em
// ..."), optionally a machine-readable code (for PostgreSQL, the SQLSTATE),
// and its kind.
struct Error {
  std::string message;
  std::string code;
  ErrorKind kind = ErrorKind::kInternal;

  Error() = default;
  explicit Error(std::string msg, std::string c = {}) : message(std::move(msg)), code(std::move(c)) {}

  // An answer about the caller's request (kind kDenied).
  static Error Denied(std::string msg) {
    Error e(std::move(msg));
    e.kind = ErrorKind::kDenied;
    return e;
  }
  bool denied() const { return kind == ErrorKind::kDenied; }

  // Wrap returns a new error whose text is prefix + this error's text,
  // keeping the code and the kind ("seed: commit: " + cause).
  Error Wrap(const std::string& prefix) const {
    Error e(prefix + message, code);
    e.kind = kind;
    return e;
  }
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}   // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Status is the result of an operation that yields nothing but may fail.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error err) : err_(std::move(err)), failed_(true) {}  // NOLINT
  static Status Ok() { return {}; }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(failed_); return err_; }

 private:
  Error err_;
  bool failed_ = false;
};

}  // namespace utils
