#include "bindings/error.hpp"

namespace veltrane::bindings {

py::ExcKind exception_kind(const core::CoreError& e) noexcept {
  using K = core::CoreError::Kind;
  switch (e.kind()) {
    case K::Authentication: return py::ExcKind::AuthenticationError;
    case K::RateLimit: return py::ExcKind::RateLimitError;
    case K::Validation: return py::ExcKind::ValidationError;
    case K::Timeout: return py::ExcKind::TimeoutError;
    case K::Network:
      // Out of memory is MemoryError wherever it happens, a body that could
      // not be stored included.
      if (e.get_if<core::CoreError::Network>()->error.out_of_memory()) return py::ExcKind::MemoryError;
      return py::ExcKind::NetworkError;
    case K::Api:
    case K::Serialization:
    case K::Url: return py::ExcKind::ApiError;
  }
  return py::ExcKind::ApiError;
}

py::Error to_error(const core::CoreError& e) {
  const py::ExcKind kind = exception_kind(e);
  // MemoryError tells what failed ("error reading response body for url
  // (...): Cannot allocate memory"), without the network's prefix.
  if (kind == py::ExcKind::MemoryError)
    return py::Error::make(kind, e.get_if<core::CoreError::Network>()->error.text());
  return py::Error::make(kind, e.display());
}

py::Error to_error(const clob::ClobError& e) {
  // The order-book service's own kinds (rejected orders, signing, batch
  // sizes) are answers the service gave or refusals of the request itself.
  const core::CoreError* core = e.core();
  py::ExcKind kind = core != nullptr ? exception_kind(*core) : py::ExcKind::ApiError;
  if (kind == py::ExcKind::MemoryError) return to_error(*core);
  return py::Error::make(kind, e.display());
}

py::Error to_error(const data::DataError& e) {
  if (const core::CoreError* core = e.core()) return to_error(*core);
  const data::DataError::Service* service = e.service();
  if (service == nullptr) return py::Error::make(py::ExcKind::VeltraneError, e.display());
  py::ExcKind kind = py::ExcKind::ApiError;
  switch (service->code) {
    case data::ErrorCode::InvalidRequest: kind = py::ExcKind::ValidationError; break;
    case data::ErrorCode::RequestTimeout: kind = py::ExcKind::TimeoutError; break;
    case data::ErrorCode::RateLimited: kind = py::ExcKind::RateLimitError; break;
    default: break;
  }
  py::ServiceDetails details;
  details.status = service->status;
  details.code = std::string(data::error_code_text(service->code));
  details.retryable = service->retryable;
  details.trace_id = service->trace_id;
  details.parameter = service->parameter;
  if (service->retry_after) details.retry_after = service->retry_after->seconds();
  return py::Error::with_details(kind, e.display(), std::move(details));
}

}  // namespace veltrane::bindings
