// The feed routes, all paged: the trade feed of every wallet or of one
// ("/v2/trades", 200 per 10 s), and the activity and combo lifecycle events
// of one wallet ("/v2/activity" and "/v2/activity/combos", which share one
// quota of 400 per 10 s).
#pragma once

#include "data/v2/api/args.hpp"
#include "data/v2/records/activity.hpp"
#include "data/v2/records/combo.hpp"
#include "data/v2/records/trade.hpp"

namespace veltrane::data::v2 {

namespace routes {

// `condition` and `event_id` are join_csv of the caller's lists.
inline constexpr auto kTrades = route<Page<Trade>>(
    Method::Get, "/v2/trades", query<OptText>("user"), query<JoinedList>("condition"),
    query<JoinedList>("event_id"), query_as<OptTradeSide, &trade_side_text>("side"),
    query<OptBool>("taker_only"), query_as<OptFilterType, &filter_type_text>("filter_type"),
    query<OptF64>("filter_amount"), query<OptI64>("start"), query<OptI64>("end"),
    query<OptU32>("limit"), query<OptText>("cursor"));

// `type` is join_v2_activity_types of the caller's list.
inline constexpr auto kActivity = route<Page<Activity>>(
    Method::Get, "/v2/activity", query<std::string>("user"), query<JoinedList>("type"),
    query<JoinedList>("condition"), query<JoinedList>("event_id"),
    query_as<OptTradeSide, &trade_side_text>("side"), query<OptI64>("start"), query<OptI64>("end"),
    query_as<OptActivitySortBy, &activity_sort_by_text>("sort_by"),
    query_as<OptSortDirection, &sort_direction_text>("sort_direction"),
    query<OptBool>("exclude_deposits_withdrawals"), query<OptU32>("limit"), query<OptText>("cursor"));

inline constexpr auto kComboActivity = route<Page<ComboActivity>>(
    Method::Get, "/v2/activity/combos", query<std::string>("user"), query<JoinedList>("condition"),
    query<OptU32>("limit"), query<OptText>("cursor"));

}  // namespace routes

// The calls of requests made with the builders and setters (query.hpp); the
// cursor, when held, goes last.
V2Result<Page<Trade>> v2_get_trades(CursorRequest r);
V2Result<Page<Activity>> v2_get_activity(CursorRequest r);
V2Result<Page<ComboActivity>> v2_get_combo_activity(CursorRequest r);

}  // namespace veltrane::data::v2
