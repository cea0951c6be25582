// The trading-data error: the HTTP core's error, the service's own error
// answer, or a page walk that the service sent round in a circle.
//
// Every route call of the service ends in a `DataError` when it fails. Its
// display text is the Python exception's message; the Python layer takes
// the exception class from the wrapped core error's kind for `Core`, from
// the error code for `Service`, and the six attributes (`status`, `code`,
// `retryable`, `trace_id`, `parameter`, `retry_after`) from `Service` alone.
//
// An error answer is decoded once, here: when its body is the service's
// error body (object or array form, below) it becomes `Service`, whatever
// the status; any other body becomes `Core` around the core error of the
// status and body (400 Validation, 401/403 Authentication, 408 Timeout,
// 429 RateLimit, any other Api).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "core/http.hpp"
#include "json/error.hpp"

namespace veltrane::data {

// The service's error codes. A code text that is none of the first eight
// (letter case counts) reads as `Unknown`, and is shown as "unknown".
enum class ErrorCode : std::uint8_t {
  InvalidRequest,         // "invalid_request"
  Unauthorized,           // "unauthorized"
  NotFound,               // "not_found"
  MethodNotAllowed,       // "method_not_allowed"
  RequestTimeout,         // "request_timeout"
  RateLimited,            // "rate_limited"
  DependencyUnavailable,  // "dependency_unavailable"
  Internal,               // "internal"
  Unknown,                // "unknown"
};

std::string_view error_code_text(ErrorCode code) noexcept;
ErrorCode error_code_from_text(std::string_view text) noexcept;

// A wait the service asked for: whole seconds and nanoseconds (below 1e9).
struct RetryAfter {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  double seconds() const noexcept { return static_cast<double>(secs) + nanos / 1e9; }
  friend bool operator==(const RetryAfter&, const RetryAfter&) = default;
};

// A Retry-After text as a number of seconds: Unicode white space around it
// is stripped, the rest is a decimal number (sign, digits, fraction,
// exponent, or the words for infinity and not-a-number in any case), rounded
// to the nearest nanosecond, a tie to the even one. None for a text that is
// no such number, a negative number (-0 is zero), infinity, not-a-number,
// an HTTP date, and for a number of seconds too large to hold (2^64 or more).
std::optional<RetryAfter> parse_retry_after(std::string_view text);

class DataError {
 public:
  struct Service {
    std::uint16_t status = 0;
    ErrorCode code = ErrorCode::Unknown;
    std::string error;  // the service's message
    bool retryable = false;
    std::string trace_id;
    std::optional<std::string> parameter;
    std::optional<RetryAfter> retry_after;
    friend bool operator==(const Service&, const Service&) = default;
  };
  struct Pagination {
    std::string message;
    friend bool operator==(const Pagination&, const Pagination&) = default;
  };

  // Same order as the alternatives of `Variant`.
  enum class Kind : std::uint8_t { Core, Service, Pagination };
  using Variant = std::variant<core::CoreError, Service, Pagination>;

  DataError(core::CoreError e) : v_(std::move(e)) {}
  DataError(Service v) : v_(std::move(v)) {}
  DataError(Pagination v) : v_(std::move(v)) {}

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  const Variant& value() const noexcept { return v_; }
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&v_); }
  // The wrapped core error of `Core`, else null.
  const core::CoreError* core() const noexcept { return std::get_if<core::CoreError>(&v_); }
  const Service* service() const noexcept { return std::get_if<Service>(&v_); }

  // `Core`: the core error's own text. `Service`: "Data API 404 not_found:
  // <error> (trace_id <trace_id>)". `Pagination`: "Pagination error: <message>".
  std::string display() const;

  friend bool operator==(const DataError&, const DataError&) = default;

 private:
  Variant v_;
};

// The `Pagination` error of a walk that got back the cursor it sent.
DataError pagination_repeated_cursor(std::string_view cursor);

// The service's error body read from a whole text: the object form (members
// in any order, unknown members skipped, "parameter" optional or null) or
// the array form (the first four fields, or all five); "code" is a string,
// or an object whose one member is the code text with a null value. Only
// whitespace may follow. The reader's error says why the text is no error
// body; callers take the core path then.
std::expected<DataError::Service, json::Error> parse_data_error_body(
    std::uint16_t status, std::optional<std::string_view> retry_after, std::string_view body);

// The error of a non-2xx answer with this status, Retry-After text and body
// text: `Service` when the body is the service's error body, else `Core`
// around core_error_from_status(status, body).
DataError data_error_from_status(std::uint16_t status, std::optional<std::string_view> retry_after,
                                 std::string_view body);

// The same for a whole answer: its Retry-After header (visible ASCII and
// tabs only, else none) and its body read as text (invalid UTF-8 replaced).
DataError data_error_from_response(core::Response&& answer);

}  // namespace veltrane::data
