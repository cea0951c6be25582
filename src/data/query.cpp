/*
 * Turns enumeration values and lists into query text, and builds requests from them one parameter
 * at a time. A builder starts a request with its path and first parameter; setters then take the
 * request by value, push one key and return it, so calls chain by moving the request along. Fixed
 * choices get their text from tables indexed by the enumerator's number, while lists are joined
 * with commas first. A list that joins to nothing leaves its key out of the request.
 */
#include "data/query.hpp"

#include <array>
#include <utility>

namespace veltrane::data {
namespace {

// Looks a text up by the enumerator's number, so each table must keep the order in which its
// enumeration is declared: FilterType number 1 gives "TOKENS". A number past the table, such as 2
// there, gives an empty view instead of reading beyond the array. Reordering either side alone
// compiles, but sends the wrong word.
template <class E, std::size_t N>
std::string_view text_of(const std::array<std::string_view, N>& texts, E v) noexcept {
  const auto i = static_cast<std::size_t>(v);
  return i < N ? texts[i] : std::string_view{};
}

constexpr std::array<std::string_view, 2> kFilterTypes = {"CASH", "TOKENS"};
constexpr std::array<std::string_view, 2> kSortDirections = {"ASC", "DESC"};
constexpr std::array<std::string_view, 4> kTimePeriods = {"DAY", "WEEK", "MONTH", "ALL"};
constexpr std::array<std::string_view, 11> kCategories = {
    "OVERALL", "POLITICS", "SPORTS",    "ESPORTS", "CRYPTO",  "CULTURE",
    "MENTIONS", "WEATHER", "ECONOMICS", "TECH",    "FINANCE",
};
constexpr std::array<std::string_view, 2> kOrderBy = {"PNL", "VOL"};
constexpr std::array<std::string_view, 9> kPositionSorts = {
    "CURRENT", "INITIAL", "TOKENS", "CASH_PNL", "PERCENT_PNL", "TITLE", "RESOLVING", "PRICE", "AVG_PRICE",
};
// Shares words with kPositionSorts but at other positions: "TITLE" is 1 here and 5 there, so the
// two tables cannot stand in for each other.
constexpr std::array<std::string_view, 5> kClosedPositionSorts = {"REALIZED_PNL", "TITLE", "PRICE",
                                                                  "AVG_PRICE", "TIMESTAMP"};
constexpr std::array<std::string_view, 3> kActivitySorts = {"TIMESTAMP", "TOKENS", "CASH"};
// Lower case, unlike kTimePeriods; the texts are sent as written here.
constexpr std::array<std::string_view, 4> kV2TimePeriods = {"day", "week", "month", "all"};

// The address is handed on as given, without a check of its form.
core::Request with_user(const core::HttpClient& client, std::string path, std::string address) {
  core::Request r(client, std::move(path));
  return core::request_push_str(std::move(r), "user", std::move(address));
}

// Unlike push_joined this has no way to skip: an empty text, as text_of gives for a number outside
// its table, is still pushed under its key.
core::Request push_text(core::Request r, std::string_view key, std::string_view text) {
  return core::request_push_str(std::move(r), key, std::string(text));
}

// None and an empty string differ here: none leaves the request as it was, while an empty string
// is pushed as a value.
core::Request push_joined(core::Request r, std::string_view key, std::optional<std::string> joined) {
  if (!joined) return r;
  return core::request_push_str(std::move(r), key, std::move(*joined));
}

}  // namespace

// This and the lookups below return views into the constant tables above, so the result stays
// valid for the whole run and needs no copy to be kept.
std::string_view filter_type_text(FilterType v) noexcept { return text_of(kFilterTypes, v); }
std::string_view sort_direction_text(SortDirection v) noexcept { return text_of(kSortDirections, v); }
std::string_view time_period_text(LeaderboardTimePeriod v) noexcept { return text_of(kTimePeriods, v); }
std::string_view category_text(LeaderboardCategory v) noexcept { return text_of(kCategories, v); }
std::string_view order_by_text(LeaderboardOrderBy v) noexcept { return text_of(kOrderBy, v); }
std::string_view position_sort_text(PositionSortField v) noexcept { return text_of(kPositionSorts, v); }
std::string_view closed_position_sort_text(ClosedPositionSortField v) noexcept {
  return text_of(kClosedPositionSorts, v);
}
std::string_view activity_sort_text(ActivitySortField v) noexcept { return text_of(kActivitySorts, v); }
std::string_view v2_time_period_text(v2::TimePeriod v) noexcept { return text_of(kV2TimePeriods, v); }

// Appends to `out` rather than replacing it, which lets join_activity_types build its list in one
// string. For UNKNOWN it returns false and leaves `out` untouched.
bool write_activity_type_text(ActivityType v, std::string& out) {
  if (v == ActivityType::UNKNOWN) return false;
  out += activity_type_name(v);
  return true;
}

// {"a", "b"} becomes "a,b". Only a list without elements gives none: {""} gives an empty string,
// which push_joined does push. Texts are not escaped, so one that holds a comma cannot be told
// from two elements.
std::optional<std::string> join_texts(const std::vector<std::string>& texts) {
  if (texts.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ',';
    out += texts[i];
  }
  return out;
}

// UNKNOWN entries are left out, and a list of nothing else gives none, just like an empty list.
std::optional<std::string> join_activity_types(const std::vector<ActivityType>& types) {
  std::string out;
  bool any = false;
  for (ActivityType t : types) {
    if (t == ActivityType::UNKNOWN) continue;
    // The comma depends on what was written, not on the index: for UNKNOWN followed by two known
    // types an index test would start the text with a comma.
    if (any) out += ',';
    // The result can be ignored, since UNKNOWN, the one value that gives false, was skipped above.
    write_activity_type_text(t, out);
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

// The five builders that start here differ only in their path. `user` goes in before a setter can
// run, so it is pushed ahead of the filters.
core::Request build_data_positions_request(const core::HttpClient& client, std::string address) {
  return with_user(client, "/positions", std::move(address));
}
core::Request build_data_value_request(const core::HttpClient& client, std::string address) {
  return with_user(client, "/value", std::move(address));
}
core::Request build_data_closed_positions_request(const core::HttpClient& client,
                                                  std::string address) {
  return with_user(client, "/closed-positions", std::move(address));
}
core::Request build_data_user_trades_request(const core::HttpClient& client, std::string address) {
  return with_user(client, "/trades", std::move(address));
}
core::Request build_data_activity_request(const core::HttpClient& client, std::string address) {
  return with_user(client, "/activity", std::move(address));
}

// Starts from markets instead of a user; with an empty list the request carries no parameter at
// all.
core::Request build_data_holders_request(const core::HttpClient& client,
                                         std::vector<std::string> markets) {
  return data_set_markets(core::Request(client, "/holders"), std::move(markets));
}

// The setters do not look for a key pushed earlier, so calling one twice on a request pushes its
// key twice.
core::Request data_set_side(core::Request r, Side v) { return push_text(std::move(r), "side", side_name(v)); }
core::Request data_set_taker_only(core::Request r, bool v) {
  return core::request_push_bool(std::move(r), "takerOnly", v);
}
core::Request data_set_filter_type(core::Request r, FilterType v) {
  return push_text(std::move(r), "filterType", filter_type_text(v));
}
core::Request data_set_filter_amount(core::Request r, double v) {
  return core::request_push_str(std::move(r), "filterAmount", core::query_text(v));
}
core::Request data_set_size_threshold(core::Request r, double v) {
  return core::request_push_str(std::move(r), "sizeThreshold", core::query_text(v));
}
// The three sort setters share the key "sortBy" but draw on different tables, so pick the one that
// belongs to the request's path: "CURRENT" exists for positions only.
core::Request data_set_positions_sort_by(core::Request r, PositionSortField v) {
  return push_text(std::move(r), "sortBy", position_sort_text(v));
}
core::Request data_set_closed_positions_sort_by(core::Request r, ClosedPositionSortField v) {
  return push_text(std::move(r), "sortBy", closed_position_sort_text(v));
}
core::Request data_set_activity_sort_by(core::Request r, ActivitySortField v) {
  return push_text(std::move(r), "sortBy", activity_sort_text(v));
}
core::Request data_set_sort_direction(core::Request r, SortDirection v) {
  return push_text(std::move(r), "sortDirection", sort_direction_text(v));
}
core::Request data_set_time_period(core::Request r, LeaderboardTimePeriod v) {
  return push_text(std::move(r), "timePeriod", time_period_text(v));
}
core::Request data_set_category(core::Request r, LeaderboardCategory v) {
  return push_text(std::move(r), "category", category_text(v));
}
core::Request data_set_order_by(core::Request r, LeaderboardOrderBy v) {
  return push_text(std::move(r), "orderBy", order_by_text(v));
}
// Both key and value are spelled differently from data_set_time_period: a week is time_period=week
// here and timePeriod=WEEK there.
core::Request v2_set_time_period(core::Request r, v2::TimePeriod v) {
  return push_text(std::move(r), "time_period", v2_time_period_text(v));
}

core::Request data_set_markets(core::Request r, std::vector<std::string> markets) {
  return push_joined(std::move(r), "market", join_texts(markets));
}
core::Request data_set_event_ids(core::Request r, std::vector<std::string> event_ids) {
  return push_joined(std::move(r), "eventId", join_texts(event_ids));
}
// A list holding only UNKNOWN pushes no `type`, so the request goes on without that filter.
core::Request data_set_activity_types(core::Request r, std::vector<ActivityType> types) {
  return push_joined(std::move(r), "type", join_activity_types(types));
}

}  // namespace veltrane::data
