// The query side of the first-generation trading-data routes: the
// enumerations the filters take with their wire texts, the builders that
// start the requests of one wallet, and the setters that turn one typed
// filter into one query pair.
//
// Every filter is one pair, appended after the pairs already there; the
// route rows (api/*.hpp) push them in the same way. Lists travel as one
// pair whose value is the elements joined with "," (no escaping: a comma
// inside an element cannot be told from a separator); an empty list sends
// no pair at all.
//
//   core::Request r = build_data_activity_request(client, "0xAbC");
//   r = data_set_sort_direction(std::move(r), SortDirection::DESC);
//   r = data_set_activity_types(std::move(r), {ActivityType::TRADE, ActivityType::REDEEM});
//   // user=0xAbC&sortDirection=DESC&type=TRADE,REDEEM
//
// The first generation sends its enumeration texts in capitals; the
// second-generation time period is lower case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/client.hpp"
#include "core/request.hpp"
#include "data/records/trade.hpp"  // Side, ActivityType

namespace veltrane::data {

enum class FilterType : std::uint8_t { CASH, TOKENS };
enum class SortDirection : std::uint8_t { ASC, DESC };
enum class LeaderboardTimePeriod : std::uint8_t { DAY, WEEK, MONTH, ALL };
enum class LeaderboardCategory : std::uint8_t {
  OVERALL, POLITICS, SPORTS, ESPORTS, CRYPTO, CULTURE, MENTIONS, WEATHER, ECONOMICS, TECH, FINANCE,
};
enum class LeaderboardOrderBy : std::uint8_t { PNL, VOL };
enum class PositionSortField : std::uint8_t {
  CURRENT, INITIAL, TOKENS, CASH_PNL, PERCENT_PNL, TITLE, RESOLVING, PRICE, AVG_PRICE,
};
enum class ClosedPositionSortField : std::uint8_t { REALIZED_PNL, TITLE, PRICE, AVG_PRICE, TIMESTAMP };
enum class ActivitySortField : std::uint8_t { TIMESTAMP, TOKENS, CASH };

namespace v2 {
// The second generation's time period, sent in lower case.
enum class TimePeriod : std::uint8_t { DAY, WEEK, MONTH, ALL };
}  // namespace v2

// ---- wire texts ------------------------------------------------------------------

// Side's texts are its names (side_name: "BUY", "SELL", "UNKNOWN").
std::string_view filter_type_text(FilterType v) noexcept;
std::string_view sort_direction_text(SortDirection v) noexcept;
std::string_view time_period_text(LeaderboardTimePeriod v) noexcept;
std::string_view category_text(LeaderboardCategory v) noexcept;
std::string_view order_by_text(LeaderboardOrderBy v) noexcept;
std::string_view position_sort_text(PositionSortField v) noexcept;
std::string_view closed_position_sort_text(ClosedPositionSortField v) noexcept;
std::string_view activity_sort_text(ActivitySortField v) noexcept;
// "day", "week", "month", "all".
std::string_view v2_time_period_text(v2::TimePeriod v) noexcept;

// Appends the name of a named activity type ("TRADE" ... "TAKER_REBATE");
// the catch-all has no name here: nothing is appended and false returned.
bool write_activity_type_text(ActivityType v, std::string& out);

// ---- lists as one pair -------------------------------------------------------------

// The texts joined with ",", in order, each unchanged (empty ones and
// duplicates included); none for an empty list.
std::optional<std::string> join_texts(const std::vector<std::string>& texts);
// The names of the activity types joined with ",", in order, duplicates
// kept, the catch-all left out; none when no name remains.
std::optional<std::string> join_activity_types(const std::vector<ActivityType>& types);

// ---- builders ----------------------------------------------------------------------

// A request on a copy of `client` (sharing its pool, quotas and permits)
// for the path, with `user` = the address as its first pair, unchanged: no
// check, no change of case, no trimming.
core::Request build_data_positions_request(const core::HttpClient& client, std::string address);
core::Request build_data_value_request(const core::HttpClient& client, std::string address);
core::Request build_data_closed_positions_request(const core::HttpClient& client,
                                                  std::string address);
core::Request build_data_user_trades_request(const core::HttpClient& client, std::string address);
core::Request build_data_activity_request(const core::HttpClient& client, std::string address);

// "/holders" with `market` = the markets joined with ",", only when the list
// is not empty.
core::Request build_data_holders_request(const core::HttpClient& client,
                                         std::vector<std::string> markets);

// ---- setters -----------------------------------------------------------------------

// One pair each, appended: side, takerOnly ("true"/"false"), filterType,
// filterAmount and sizeThreshold (the float's shortest text, never with an
// exponent; "inf", "-inf", "NaN" for the values that are not finite),
// sortBy, sortDirection, timePeriod, category, orderBy; time_period in
// lower case for the second generation.
core::Request data_set_side(core::Request r, Side v);
core::Request data_set_taker_only(core::Request r, bool v);
core::Request data_set_filter_type(core::Request r, FilterType v);
core::Request data_set_filter_amount(core::Request r, double v);
core::Request data_set_size_threshold(core::Request r, double v);
core::Request data_set_positions_sort_by(core::Request r, PositionSortField v);
core::Request data_set_closed_positions_sort_by(core::Request r, ClosedPositionSortField v);
core::Request data_set_activity_sort_by(core::Request r, ActivitySortField v);
core::Request data_set_sort_direction(core::Request r, SortDirection v);
core::Request data_set_time_period(core::Request r, LeaderboardTimePeriod v);
core::Request data_set_category(core::Request r, LeaderboardCategory v);
core::Request data_set_order_by(core::Request r, LeaderboardOrderBy v);
core::Request v2_set_time_period(core::Request r, v2::TimePeriod v);

// `market`, `eventId` and `type` as one joined pair; nothing for an empty
// list (or, for the types, one of catch-alls only).
core::Request data_set_markets(core::Request r, std::vector<std::string> markets);
core::Request data_set_event_ids(core::Request r, std::vector<std::string> event_ids);
core::Request data_set_activity_types(core::Request r, std::vector<ActivityType> types);

}  // namespace veltrane::data
