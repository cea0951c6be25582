// The routes of one wallet: its positions ("/v2/positions", 200 per 10 s)
// and combo positions ("/v2/positions/combos", 400 per 10 s of its own),
// both paged; and its portfolio value, profit-and-loss series ("/v2/user-pnl",
// 400 per 10 s), approvals, stats and traded volume, one envelope each. The
// other paths meet the global quota alone.
#pragma once

#include <optional>

#include "data/v2/api/args.hpp"
#include "data/v2/records/approval.hpp"
#include "data/v2/records/combo.hpp"
#include "data/v2/records/pnl.hpp"
#include "data/v2/records/portfolio.hpp"
#include "data/v2/records/position.hpp"
#include "data/v2/records/user_stats.hpp"

namespace veltrane::data::v2 {

namespace routes {

// `user` and `condition` are what the selector sends
// (positions_selector_args): the user alone, one condition id as it is, or
// the user and the ids joined.
inline constexpr auto kPositions = route<Page<Position>>(
    Method::Get, "/v2/positions", query<OptText>("user"), query<JoinedList>("condition"),
    query_as<OptPositionStatus, &position_status_text>("status"), query<JoinedList>("event_id"),
    query<OptText>("title"), query_as<OptFilterType, &filter_type_text>("filter_type"),
    query<OptF64>("filter_amount"), query<OptBool>("include_archived"),
    query_as<OptPositionSortBy, &position_sort_by_text>("sort_by"),
    query_as<OptSortDirection, &sort_direction_text>("sort_direction"), query<OptI64>("start"),
    query<OptI64>("end"), query<OptU32>("limit"), query<OptText>("cursor"));

// `status` is join_combo_position_statuses of the caller's list.
inline constexpr auto kComboPositions = route<Page<ComboPosition>>(
    Method::Get, "/v2/positions/combos", query<std::string>("user"), query<JoinedList>("condition"),
    query<JoinedList>("status"), query_as<OptComboPositionSortBy, &combo_position_sort_by_text>("sort_by"),
    query_as<OptSortDirection, &sort_direction_text>("sort_direction"), query<OptI64>("updated_after"),
    query<OptI64>("updated_before"), query<OptU32>("limit"), query<OptText>("cursor"));

inline constexpr auto kValue = route<Envelope<PortfolioValue>>(
    Method::Get, "/v2/value", query<std::string>("user"), query<JoinedList>("condition"));

inline constexpr auto kUserPnl = route<Envelope<UserPnlSeries>>(
    Method::Get, "/v2/user-pnl", query<std::string>("user"),
    query_as<OptPnlInterval, &pnl_interval_text>("interval"),
    query_as<OptPnlFidelity, &pnl_fidelity_text>("fidelity"));

inline constexpr auto kApprovals =
    route<Envelope<Approvals>>(Method::Get, "/v2/approvals", query<std::string>("user"));

// No record for a wallet the service does not know ("data" absent or null).
inline constexpr auto kUserStats =
    route<Envelope<std::optional<UserStats>>>(Method::Get, "/v2/user-stats", query<std::string>("user"));

inline constexpr auto kUserVolume = route<Envelope<UserVolume>>(
    Method::Get, "/v2/user-volume", query<std::string>("user"), query<OptI64>("start"),
    query<OptI64>("end"));

}  // namespace routes

// The calls of requests made with the builders and setters (query.hpp).
V2Result<Page<Position>> v2_get_positions(CursorRequest r);
V2Result<Page<ComboPosition>> v2_get_combo_positions(CursorRequest r);
V2Result<PortfolioValue> v2_get_value(core::Request r);
V2Result<UserPnlSeries> v2_get_user_pnl(core::Request r);
V2Result<Approvals> v2_get_approvals(core::Request r);
V2Result<std::optional<UserStats>> v2_get_user_stats(core::Request r);
V2Result<UserVolume> v2_get_user_volume(core::Request r);

}  // namespace veltrane::data::v2
