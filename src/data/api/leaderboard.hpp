// The trader leaderboard ("/v1/leaderboard" on the main host; the global
// quota alone), and the send of a leaderboard request built by hand.
#pragma once

#include <vector>

#include "core/request.hpp"
#include "data/api/args.hpp"
#include "data/records/leaderboard.hpp"
#include "data/send.hpp"

namespace veltrane::data {

namespace routes {

inline constexpr auto kLeaderboard = route<std::vector<TraderRanking>>(
    Method::Get, "/v1/leaderboard", query_as<OptCategory, &category_text>("category"),
    query_as<OptTimePeriod, &time_period_text>("timePeriod"),
    query_as<OptOrderBy, &order_by_text>("orderBy"), query<OptU32>("limit"),
    query<OptU32>("offset"), query<OptText>("user"), query<OptText>("userName"));

}  // namespace routes

DataResult<std::vector<TraderRanking>> data_send_trader_rankings(core::Request request);

}  // namespace veltrane::data
