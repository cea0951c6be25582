// The live volume of one event ("/live-volume"; the global quota alone).
#pragma once

#include <cstdint>
#include <vector>

#include "data/api/args.hpp"
#include "data/records/live_volume.hpp"

namespace veltrane::data::routes {

inline constexpr auto kLiveVolume =
    route<std::vector<LiveVolume>>(Method::Get, "/live-volume", query<std::uint64_t>("id"));

}  // namespace veltrane::data::routes
