// The builder rankings ("/v1/builders/leaderboard") and volumes
// ("/v1/builders/volume"), both on the main host under the global quota
// alone, and the send of a volume request built by hand.
#pragma once

#include <vector>

#include "core/request.hpp"
#include "data/api/args.hpp"
#include "data/records/builder.hpp"
#include "data/send.hpp"

namespace veltrane::data {

namespace routes {

inline constexpr auto kBuildersLeaderboard = route<std::vector<BuilderRanking>>(
    Method::Get, "/v1/builders/leaderboard", query_as<OptTimePeriod, &time_period_text>("timePeriod"),
    query<OptU32>("limit"), query<OptU32>("offset"));

inline constexpr auto kBuildersVolume = route<std::vector<BuilderVolume>>(
    Method::Get, "/v1/builders/volume", query_as<OptTimePeriod, &time_period_text>("timePeriod"));

}  // namespace routes

DataResult<std::vector<BuilderVolume>> data_send_builder_volumes(core::Request request);

}  // namespace veltrane::data
