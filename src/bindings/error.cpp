#include "bindings/error.hpp"

namespace veltrane::bindings {

py::ExcKind exception_kind(const core::CoreError& e) noexcept {
  using K = core::CoreError::Kind;
  switch (e.kind()) {
    case K::Authentication: return py::ExcKind::AuthenticationError;
    case K::RateLimit: return py::ExcKind::RateLimitError;
    case K::Validation: return py::ExcKind::ValidationError;
    case K::Timeout: return py::ExcKind::TimeoutError;
    case K::Network: return py::ExcKind::NetworkError;
    case K::Api:
    case K::Serialization:
    case K::Url: return py::ExcKind::ApiError;
  }
  return py::ExcKind::ApiError;
}

py::Error to_error(const core::CoreError& e) {
  return py::Error::make(exception_kind(e), e.display());
}

py::Error to_error(const clob::ClobError& e) {
  // The order-book service's own kinds (rejected orders, signing, batch
  // sizes) are answers the service gave or refusals of the request itself.
  const core::CoreError* core = e.core();
  py::ExcKind kind = core != nullptr ? exception_kind(*core) : py::ExcKind::ApiError;
  return py::Error::make(kind, e.display());
}

}  // namespace veltrane::bindings
