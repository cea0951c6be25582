// The query side of the second-generation trading-data routes ("/v2/..."):
// the paged request (`CursorRequest`), the builders that start the request
// of a route with its required pairs, the two selectors of the routes that
// can be addressed in more than one way, the setters that turn one typed
// filter into one query pair, and the enumerations with their wire texts.
//
//   CursorRequest r = build_v2_activity_request(client, "0xAbC");
//   r = cursor_set_activity_types(std::move(r), {parse_v2_activity_type("TRADE")});
//   r = cursor_set_limit(std::move(r), 50);
//   r.cursor = "abc";
//   // user=0xAbC&type=TRADE&limit=50, and the send adds cursor=abc last
//
// Every setter takes the request by value, appends one pair after the pairs
// already there (a list setter one pair or none) and gives the request back;
// nothing is ever replaced, checked, trimmed or escaped here: the pairs are
// form-urlencoded when the request is sent. Only the send (or the page walk)
// turns the cursor into the last pair, so the builder's pairs always come
// first and the cursor last.
//
// Lists travel as one pair whose value is the elements joined with ","
// (join_csv), and the pair is left out when the joined text is empty. The
// elements are not escaped, so a comma inside one cannot be told from the
// separator: {"a", "b,c", "d"} and {"a", "b", "c", "d"} send the same value.
//
// The route rows (api/*.hpp) take the same filters as arguments and send the
// same pairs; a list argument of a row is the value join_csv (or one of the
// enumeration joins below) gives.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/client.hpp"
#include "core/request.hpp"
#include "data/query.hpp"  // FilterType, SortDirection, v2::TimePeriod and their texts
#include "data/v2/records/feed_enums.hpp"
#include "data/v2/records/position_status.hpp"

namespace veltrane::data::v2 {

// ---- requests --------------------------------------------------------------------

// The request of a paged route: the core request and the cursor of the page
// to ask for. A builder leaves the cursor absent; an absent cursor sends no
// pair, a present one (the empty text too) is sent as the last pair.
struct CursorRequest {
  core::Request request;
  std::optional<std::string> cursor;
};

// The texts joined with "," in list order, each unchanged (empty ones
// included); none when the joined text is empty: {} and {""} give none,
// {"", ""} gives ",".
std::optional<std::string> join_csv(std::vector<std::string> texts);

// The one selection of the positions route.
struct PositionsSelector {
  struct User {
    std::string address;
  };
  struct Condition {
    std::string id;  // sent as it is, the empty text too
  };
  struct UserAndConditions {
    std::string address;
    std::vector<std::string> conditions;  // joined; an empty list sends the user alone
  };
  std::variant<User, Condition, UserAndConditions> which;
};

// The one selection of the resolutions route.
struct ResolutionsSelector {
  struct QuestionId {
    std::string id;
  };
  struct Conditions {
    std::vector<std::string> ids;  // joined; an empty list sends no pair
  };
  struct EventIds {
    std::vector<std::string> ids;  // joined; an empty list sends no pair
  };
  std::variant<QuestionId, Conditions, EventIds> which;
};

// The pair values a selector sends, as the route rows take them: none
// where the selector sends no such pair.
struct PositionsSelectorArgs {
  std::optional<std::string> user;
  std::optional<std::string> condition;
};
PositionsSelectorArgs positions_selector_args(PositionsSelector selector);

struct ResolutionsSelectorArgs {
  std::optional<std::string> question_id;
  std::optional<std::string> condition;
  std::optional<std::string> event_id;
};
ResolutionsSelectorArgs resolutions_selector_args(ResolutionsSelector selector);

// ---- builders --------------------------------------------------------------------
//
// Each makes its request on a copy of `client` (which shares the client's
// pool, quotas and permits) with the route's path and its required pairs
// only: ("user", address), ("token_id", id), or the joined list / the
// selector's pairs. Single texts are sent as they are, the empty text
// included. A CursorRequest comes without a cursor.

CursorRequest build_v2_activity_request(const core::HttpClient& client, std::string address);
CursorRequest build_v2_combo_activity_request(const core::HttpClient& client, std::string address);
CursorRequest build_v2_positions_request(const core::HttpClient& client, PositionsSelector selector);
CursorRequest build_v2_combo_positions_request(const core::HttpClient& client, std::string address);
CursorRequest build_v2_prices_history_request(const core::HttpClient& client, std::string token_id);
// ("condition", the ids joined) when that gives a value.
CursorRequest build_v2_holders_request(const core::HttpClient& client, std::vector<std::string> conditions);

core::Request build_v2_value_request(const core::HttpClient& client, std::string address);
core::Request build_v2_user_pnl_request(const core::HttpClient& client, std::string address);
core::Request build_v2_user_stats_request(const core::HttpClient& client, std::string address);
core::Request build_v2_user_volume_request(const core::HttpClient& client, std::string address);
core::Request build_v2_approvals_request(const core::HttpClient& client, std::string address);
// "/v2/leaderboard" for one wallet's standing (the board page is a row of
// its own, api/boards.hpp).
core::Request build_v2_leaderboard_user_request(const core::HttpClient& client, std::string address);
// ("event_id", the ids joined) when that gives a value.
core::Request build_v2_live_volume_request(const core::HttpClient& client, std::vector<std::string> event_ids);
core::Request build_v2_resolutions_request(const core::HttpClient& client, ResolutionsSelector selector);

// ---- enumerations ----------------------------------------------------------------
//
// Each closed enumeration's wire texts, indexed by the variant's position.
// The texts are sent exactly as listed (case included); the Python layer
// parses the caller's text against the same tables.

// TimePeriod (data/query.hpp): "day", "week", "month", "all".
inline constexpr std::array<std::string_view, 4> kTimePeriodTexts = {"day", "week", "month", "all"};

enum class PnlInterval : std::uint8_t { MAX, ALL, ONE_MONTH, ONE_WEEK, ONE_DAY, TWELVE_HOURS, SIX_HOURS };
inline constexpr std::array<std::string_view, 7> kPnlIntervalTexts = {"max", "all", "1m", "1w",
                                                                      "1d",  "12h", "6h"};

enum class PnlFidelity : std::uint8_t { ONE_DAY, EIGHTEEN_HOURS, TWELVE_HOURS, THREE_HOURS, ONE_HOUR };
inline constexpr std::array<std::string_view, 5> kPnlFidelityTexts = {"1d", "18h", "12h", "3h", "1h"};

enum class PricesInterval : std::uint8_t { MAX, ALL, ONE_MONTH, ONE_WEEK, ONE_DAY, SIX_HOURS, ONE_HOUR };
inline constexpr std::array<std::string_view, 7> kPricesIntervalTexts = {"max", "all", "1m", "1w",
                                                                         "1d",  "6h",  "1h"};

enum class PositionSortBy : std::uint8_t {
  CURRENT_VALUE, PRICE, TOKENS, UNREALIZED_PNL, REALIZED_PNL, TOTAL_PNL, TIMESTAMP,
};
inline constexpr std::array<std::string_view, 7> kPositionSortByTexts = {
    "CURRENT_VALUE", "PRICE", "TOKENS", "UNREALIZED_PNL", "REALIZED_PNL", "TOTAL_PNL", "TIMESTAMP",
};

enum class ComboPositionSortBy : std::uint8_t { FIRST_ENTRY, ENTRY_COST, CURRENT_VALUE, UPDATED };
inline constexpr std::array<std::string_view, 4> kComboPositionSortByTexts = {
    "FIRST_ENTRY", "ENTRY_COST", "CURRENT_VALUE", "UPDATED"};

enum class ComboPositionStatus : std::uint8_t {
  OPEN, REDEEMABLE, PARTIAL, RESOLVED_WIN, RESOLVED_LOSS, RESOLVED_PARTIAL,
};
inline constexpr std::array<std::string_view, 6> kComboPositionStatusTexts = {
    "OPEN", "REDEEMABLE", "PARTIAL", "RESOLVED_WIN", "RESOLVED_LOSS", "RESOLVED_PARTIAL",
};

enum class ActivitySortBy : std::uint8_t { TIMESTAMP };
inline constexpr std::array<std::string_view, 1> kActivitySortByTexts = {"TIMESTAMP"};

// FilterType (data/query.hpp): "CASH", "TOKENS".
inline constexpr std::array<std::string_view, 2> kFilterTypeTexts = {"CASH", "TOKENS"};

enum class LeaderboardBoard : std::uint8_t { PNL, VOLUME };
inline constexpr std::array<std::string_view, 2> kLeaderboardBoardTexts = {"PNL", "VOLUME"};

// SortDirection (data/query.hpp): "ASC", "DESC".
inline constexpr std::array<std::string_view, 2> kSortDirectionTexts = {"ASC", "DESC"};

// The variant's wire text (v2_time_period_text, filter_type_text and
// sort_direction_text come from data/query.hpp).
std::string_view pnl_interval_text(PnlInterval v) noexcept;
std::string_view pnl_fidelity_text(PnlFidelity v) noexcept;
std::string_view prices_interval_text(PricesInterval v) noexcept;
std::string_view position_sort_by_text(PositionSortBy v) noexcept;
std::string_view combo_position_sort_by_text(ComboPositionSortBy v) noexcept;
std::string_view combo_position_status_text(ComboPositionStatus v) noexcept;
std::string_view activity_sort_by_text(ActivitySortBy v) noexcept;
std::string_view leaderboard_board_text(LeaderboardBoard v) noexcept;
// The open enumerations: the named text, or the kept text unchanged.
std::string_view trade_side_text(const TradeSide& v) noexcept;
std::string_view v2_activity_type_text(const V2ActivityType& v) noexcept;

// The texts of an enumeration list joined with "," as join_csv joins them:
// none when the joined text is empty (an empty list, or one kept empty text).
std::optional<std::string> join_v2_activity_types(const std::vector<V2ActivityType>& types);
std::optional<std::string> join_combo_position_statuses(const std::vector<ComboPositionStatus>& statuses);

// ---- setters of a CursorRequest --------------------------------------------------
//
// Each appends its pair to the inner request; the cursor is left as it is.
// Floats are written as their shortest round-trip text without exponent
// ("inf", "-inf", "NaN" for the values that are not finite), booleans as
// "true"/"false", integers in decimal.

CursorRequest cursor_set_conditions(CursorRequest r, std::vector<std::string> ids);     // "condition"
CursorRequest cursor_set_event_ids(CursorRequest r, std::vector<std::string> ids);      // "event_id"
CursorRequest cursor_set_activity_types(CursorRequest r, std::vector<V2ActivityType> types);  // "type"
CursorRequest cursor_set_statuses(CursorRequest r, std::vector<ComboPositionStatus> statuses);  // "status"
CursorRequest cursor_set_side(CursorRequest r, TradeSide side);                       // "side"
CursorRequest cursor_set_filter_type(CursorRequest r, FilterType v);                  // "filter_type"
CursorRequest cursor_set_filter_amount(CursorRequest r, double v);                    // "filter_amount"
CursorRequest cursor_set_min_balance(CursorRequest r, double v);                      // "min_balance"
CursorRequest cursor_set_taker_only(CursorRequest r, bool v);                         // "taker_only"
CursorRequest cursor_set_include_pnl(CursorRequest r, bool v);                        // "include_pnl"
CursorRequest cursor_set_include_archived(CursorRequest r, bool v);                   // "include_archived"
CursorRequest cursor_set_exclude_deposits_withdrawals(CursorRequest r, bool v);
CursorRequest cursor_set_limit(CursorRequest r, std::uint32_t v);                     // "limit"
CursorRequest cursor_push_u32(CursorRequest r, std::string_view key, std::uint32_t v);
CursorRequest cursor_push_i64(CursorRequest r, std::string_view key, std::int64_t v);
CursorRequest cursor_set_sort_direction(CursorRequest r, SortDirection v);            // "sort_direction"
CursorRequest cursor_set_activity_sort_by(CursorRequest r, ActivitySortBy v);         // "sort_by"
CursorRequest cursor_set_positions_sort_by(CursorRequest r, PositionSortBy v);        // "sort_by"
CursorRequest cursor_set_combo_sort_by(CursorRequest r, ComboPositionSortBy v);       // "sort_by"
CursorRequest cursor_set_board(CursorRequest r, LeaderboardBoard v);                  // "sort_by"
CursorRequest cursor_set_time_period(CursorRequest r, TimePeriod v);                  // "time_period"
CursorRequest cursor_set_price_interval(CursorRequest r, PricesInterval v);           // "interval"
// The status filter on a plain request: ("status", the status's text) after
// every pair already there; a second call adds a second pair.
core::Request request_push_position_status(core::Request request, PositionStatus status);
CursorRequest cursor_set_position_status(CursorRequest r, PositionStatus status);     // "status"

// ---- setters of a core Request ---------------------------------------------------
//
// v2_set_time_period ("time_period") comes from data/query.hpp, and
// core::request_push_str / core::request_push_i64 serve the pairs whose key
// the caller names ("user", "title", "category", "start", "end").

core::Request v2_set_conditions(core::Request r, std::vector<std::string> ids);  // "condition"
core::Request v2_set_limit(core::Request r, std::uint32_t v);                    // "limit"
core::Request v2_set_volume_interval(core::Request r, TimePeriod v);             // "interval"
core::Request v2_set_pnl_interval(core::Request r, PnlInterval v);               // "interval"
core::Request v2_set_pnl_fidelity(core::Request r, PnlFidelity v);               // "fidelity"
core::Request request_set_sort_direction(core::Request r, SortDirection v);      // "sort_direction"

}  // namespace veltrane::data::v2
