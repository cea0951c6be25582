// Service errors into Python exceptions.
//
// Each service error becomes one exception whose message is the error's
// display text, with the six attributes `status`, `code`, `retryable`,
// `trace_id`, `parameter` and `retry_after` (all None unless the trading-data
// service described the failure itself). The class follows the error's kind:
//
//   Authentication -> AuthenticationError    RateLimit -> RateLimitError
//   Validation     -> ValidationError        Timeout   -> TimeoutError
//   Network        -> NetworkError (MemoryError when memory ran out, for
//                     instance for a body that could not be stored)
//   Api, Serialization, Url, and the order-book service's own kinds -> ApiError
//
// A trading-data service error answer takes its class from its error code
// instead (invalid_request -> ValidationError, request_timeout ->
// TimeoutError, rate_limited -> RateLimitError, any other -> ApiError) and
// carries the six attributes; a page walk sent round in a circle is a plain
// VeltraneError.
//
// The kind decides, not the words of the text: a transport failure on a URL
// that happens to hold "429", or an answer body that mentions "connection",
// keeps the class of what actually happened.
//
// `to_error` is an overload set; a service with its own error type adds one
// overload here. All of them run without the interpreter lock.
#pragma once

#include "bindings/py/error.hpp"
#include "clob/error.hpp"
#include "core/error.hpp"
#include "data/error.hpp"

namespace veltrane::bindings {

inline py::Error to_error(py::Error e) { return e; }
py::Error to_error(const core::CoreError& e);
py::Error to_error(const clob::ClobError& e);
py::Error to_error(const data::DataError& e);

// The exception class for a core error's kind.
py::ExcKind exception_kind(const core::CoreError& e) noexcept;

}  // namespace veltrane::bindings
