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
// a bug. Every other kind is an answer about the caller's own request:
// kDenied, for a login, the credentials themselves (unknown login, wrong
// password, inactive or deleted account, no active subscription, wrong
// role), elsewhere a wrong current password; kInvalid a request that cannot
// be served as sent; kNotFound, kConflict, kPaymentRequired, kForbidden,
// kUnavailable (a service not running or not configured), kTooLarge,
// kUnprocessable and kBadGateway (an outside service failed) as their names
// say. Only kDenied login failures count toward a login lockout. The web
// side maps each kind to its HTTP status in one place (httpx::StatusOf).
enum class ErrorKind {
  kInternal,
  kDenied,
  kInvalid,
  kNotFound,
  kConflict,
  kPaymentRequired,
  kForbidden,
  kUnavailable,
  kTooLarge,
  kUnprocessable,
  kBadGateway,
};

// Error carries the text a caller may show or wrap ("config: JSON inválido em
// ..."), optionally a machine-readable code (for PostgreSQL, the SQLSTATE),
// and its kind. An error of any kind but kInternal is an answer: its text is
// meant for the caller. A kInternal error's text is shown only when made by
// Internal (an answer of its own, "erro ao processar nova senha"); any other
// fault is answered with the route's generic text.
struct Error {
  std::string message;
  std::string code;
  ErrorKind kind = ErrorKind::kInternal;
  bool shown = false;

  Error() = default;
  explicit Error(std::string msg, std::string c = {}) : message(std::move(msg)), code(std::move(c)) {}

  // An answer of the given kind with its text for the caller.
  static Error Of(ErrorKind kind, std::string msg) {
    Error e(std::move(msg));
    e.kind = kind;
    e.shown = true;
    return e;
  }
  static Error Denied(std::string msg) { return Of(ErrorKind::kDenied, std::move(msg)); }
  static Error Invalid(std::string msg) { return Of(ErrorKind::kInvalid, std::move(msg)); }
  static Error NotFound(std::string msg) { return Of(ErrorKind::kNotFound, std::move(msg)); }
  static Error Conflict(std::string msg) { return Of(ErrorKind::kConflict, std::move(msg)); }
  static Error PaymentRequired(std::string msg) { return Of(ErrorKind::kPaymentRequired, std::move(msg)); }
  static Error Forbidden(std::string msg) { return Of(ErrorKind::kForbidden, std::move(msg)); }
  static Error Unavailable(std::string msg) { return Of(ErrorKind::kUnavailable, std::move(msg)); }
  static Error TooLarge(std::string msg) { return Of(ErrorKind::kTooLarge, std::move(msg)); }
  static Error Unprocessable(std::string msg) { return Of(ErrorKind::kUnprocessable, std::move(msg)); }
  static Error BadGateway(std::string msg) { return Of(ErrorKind::kBadGateway, std::move(msg)); }
  // A fault on this side whose text is the caller's answer.
  static Error Internal(std::string msg) { return Of(ErrorKind::kInternal, std::move(msg)); }

  bool denied() const { return kind == ErrorKind::kDenied; }

  // Wrap returns a new error whose text is prefix + this error's text,
  // keeping the code and the kind ("seed: commit: " + cause).
  Error Wrap(const std::string& prefix) const {
    Error e(prefix + message, code);
    e.kind = kind;
    e.shown = shown;
    return e;
  }
};

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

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
