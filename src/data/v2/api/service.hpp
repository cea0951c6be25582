// How fresh the served data is ("/v2/status"): one record, not a liveness
// check; under the global quota alone.
#pragma once

#include "data/v2/api/args.hpp"
#include "data/v2/records/service_status.hpp"

namespace veltrane::data::v2 {

namespace routes {

inline constexpr auto kStatus = route<Envelope<ServiceStatus>>(Method::Get, "/v2/status");

}  // namespace routes

V2Result<ServiceStatus> v2_get_status(core::Request r);

}  // namespace veltrane::data::v2
