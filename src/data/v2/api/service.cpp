#include "data/v2/api/service.hpp"

#include <utility>

namespace veltrane::data::v2 {

// Compiled here once, not in every file that calls them.
V2Result<ServiceStatus> v2_get_status(core::Request r) {
  return v2_send_envelope<ServiceStatus>(std::move(r));
}

}  // namespace veltrane::data::v2
