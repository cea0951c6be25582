// The catalogue's sports routes, one row each (core/route.hpp), run by the
// generic senders of gamma/send.hpp. No route quota covers them: they meet
// the global quota alone.
#pragma once

#include <vector>

#include "gamma/api/args.hpp"
#include "gamma/records/sports.hpp"
#include "json/value.hpp"

namespace veltrane::gamma::routes {

inline constexpr auto kSports = route<std::vector<SportMetadata>>(Method::Get, "/sports");
// Any JSON value, handed on as it is (objects keep their keys sorted).
inline constexpr auto kSportsMarketTypes = route<json::Value>(Method::Get, "/sports/market-types");
inline constexpr auto kTeams = route<std::vector<Team>>(
    Method::Get, "/teams", query<OptU32>("limit"), query<OptU32>("offset"), query<OptText>("order"),
    query<OptBool>("ascending"), query<OptTexts>("league"), query<OptTexts>("name"),
    query<OptTexts>("abbreviation"));

}  // namespace veltrane::gamma::routes
