// Errors on their way to Python.
//
// `Error` is an exception that does not exist yet as a Python object: a class
// and a message (and, for trading-data service errors, the six details), made
// on any thread without the interpreter lock; or an exception object that
// Python already raised, taken over whole. It becomes a Python exception only
// under the lock (`into_instance`, `restore`).
//
// `Panic` is a broken invariant: thrown as a C++ exception, caught by the
// entry guard and raised as `PanicException` (derived from BaseException),
// so that it is never mistaken for an ordinary failure and never crashes the
// interpreter.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "bindings/py/ref.hpp"

namespace veltrane::py {

// The classes an `Error` can be created with. The first seven are the
// module's own exception classes; the rest are the interpreter's.
enum class ExcKind : std::uint8_t {
  VeltraneError,
  ApiError,
  AuthenticationError,
  ValidationError,
  RateLimitError,
  NetworkError,
  TimeoutError,
  TypeError,
  ValueError,
  RuntimeError,
  OverflowError,
  SystemError,
  MemoryError,
  Panic,
};

// The attributes a trading-data service error carries into Python.
struct ServiceDetails {
  std::uint16_t status = 0;
  std::string code;  // the error code's text, e.g. "not_found"
  bool retryable = false;
  std::string trace_id;
  std::optional<std::string> parameter;
  std::optional<double> retry_after;  // seconds
};

class Error {
 public:
  // An exception of `kind` whose single argument is `message`. An exception
  // of one of the module's seven classes gets the six attributes, all None.
  static Error make(ExcKind kind, std::string message) {
    return Error(Lazy{kind, std::move(message), std::nullopt});
  }
  // One of the module's seven classes with the six attributes taken from
  // the service error's details.
  static Error with_details(ExcKind kind, std::string message, ServiceDetails details) {
    return Error(Lazy{kind, std::move(message), std::move(details)});
  }
  // Takes over the pending Python error; a SystemError "attempted to fetch
  // exception but none was set" if there is none. Needs the lock.
  static Error fetch();
  // Takes over an exception object. Needs the lock.
  static Error from_exception(Ref exception) { return Error(Fetched{std::move(exception)}); }

  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;

  bool is_lazy() const noexcept { return std::holds_alternative<Lazy>(v_); }
  // Lazy errors only.
  ExcKind kind() const { return std::get<Lazy>(v_).kind; }
  const std::string& message() const { return std::get<Lazy>(v_).message; }
  const std::optional<ServiceDetails>& details() const { return std::get<Lazy>(v_).details; }

  // The exception object, created now if it was only described (with its
  // attributes set). Needs the lock; a failure to create it is a Panic.
  Ref into_instance() &&;
  // Sets it as this thread's pending exception. Needs the lock.
  void restore() &&;

  // An argument's conversion error: an error whose class is exactly
  // TypeError becomes a new TypeError "argument '<name>': <text>" whose cause
  // is the first error's cause; any other error is kept. Needs the lock.
  Error with_argument_prefix(std::string_view name) &&;

 private:
  struct Lazy {
    ExcKind kind;
    std::string message;
    std::optional<ServiceDetails> details;
  };
  struct Fetched {
    Ref exception;
  };
  explicit Error(Lazy l) : v_(std::move(l)) {}
  explicit Error(Fetched f) : v_(std::move(f)) {}
  std::variant<Lazy, Fetched> v_;
};

// The result of every body that the entry guard runs.
using Result = std::expected<Ref, Error>;

// A broken invariant; raised in Python as PanicException with this message.
class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An error for Python thrown through C++ frames that cannot return it; the
// entry guard raises it as it stands.
class Raised : public std::exception {
 public:
  explicit Raised(Error e) : error(std::move(e)) {}
  const char* what() const noexcept override { return "an error for Python"; }
  Error error;
};

// The class object for `kind` (borrowed; lives until the process ends). The
// module's classes and PanicException are created on first use; a failure to
// create one is a Panic. Needs the lock.
PyObject* exception_class(ExcKind kind);

// Hands the pending Python error to the unraisable-error hook and throws the
// Panic `message`: the path for failures that must never happen (the
// interpreter cannot make an object we need).
[[noreturn]] void fatal(const std::string& message);

// Sets `error` as the pending exception and returns null: the tail of every
// entry function that fails.
inline PyObject* raise(Error error) {
  std::move(error).restore();
  return nullptr;
}

}  // namespace veltrane::py
