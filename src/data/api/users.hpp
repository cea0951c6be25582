// The routes of one wallet, one row each (core/route.hpp), run by the
// generic senders of data/send.hpp. Each starts with `user` = the address
// as the caller holds it, then the filters in the methods' order.
// "/positions" and "/closed-positions" meet route quotas of their own (150
// per 10 s each); "/value", "/traded" and "/activity" the global one alone.
#pragma once

#include <string>
#include <vector>

#include "data/api/args.hpp"
#include "data/records/activity.hpp"
#include "data/records/position.hpp"
#include "data/records/value.hpp"

namespace veltrane::data::routes {

inline constexpr auto kPositions = route<std::vector<Position>>(
    Method::Get, "/positions", query<std::string>("user"), query<JoinedList>("market"),
    query<JoinedList>("eventId"), query<OptF64>("sizeThreshold"), query<OptBool>("redeemable"),
    query<OptBool>("mergeable"), query<OptU32>("limit"), query<OptU32>("offset"),
    query_as<OptPositionSort, &position_sort_text>("sortBy"),
    query_as<OptSortDirection, &sort_direction_text>("sortDirection"), query<OptText>("title"));

inline constexpr auto kPositionsValue = route<std::vector<UserValue>>(
    Method::Get, "/value", query<std::string>("user"), query<JoinedList>("market"));

inline constexpr auto kClosedPositions = route<std::vector<ClosedPosition>>(
    Method::Get, "/closed-positions", query<std::string>("user"), query<JoinedList>("market"),
    query<JoinedList>("eventId"), query<OptText>("title"), query<OptU32>("limit"),
    query<OptU32>("offset"), query_as<OptClosedPositionSort, &closed_position_sort_text>("sortBy"),
    query_as<OptSortDirection, &sort_direction_text>("sortDirection"));

inline constexpr auto kTraded =
    route<UserTraded>(Method::Get, "/traded", query<std::string>("user"));

inline constexpr auto kUserTrades = route<std::vector<Trade>>(
    Method::Get, "/trades", query<std::string>("user"), query<JoinedList>("market"),
    query<JoinedList>("eventId"), query_as<OptSide, &side_name>("side"),
    query<OptBool>("takerOnly"), query_as<OptFilterType, &filter_type_text>("filterType"),
    query<OptF64>("filterAmount"), query<OptU32>("limit"), query<OptU32>("offset"));

// `type` is join_activity_types of the caller's list.
inline constexpr auto kActivity = route<std::vector<Activity>>(
    Method::Get, "/activity", query<std::string>("user"), query<JoinedList>("market"),
    query<JoinedList>("eventId"), query<JoinedList>("type"), query_as<OptSide, &side_name>("side"),
    query<OptI64>("start"), query<OptI64>("end"), query<OptU32>("limit"), query<OptU32>("offset"),
    query_as<OptActivitySort, &activity_sort_text>("sortBy"),
    query_as<OptSortDirection, &sort_direction_text>("sortDirection"));

}  // namespace veltrane::data::routes
