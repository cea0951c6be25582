/*
 * Builds second-generation requests and appends their query pairs. A builder starts a core Request
 * from a path and the pairs its route needs, and wraps it in a CursorRequest when the route is
 * paged. Each setter takes the request by value, adds its pair and returns it, so calls chain by
 * moving the result on. Pairs are added in call order, and no setter looks for an earlier pair
 * with the same key. List arguments and selectors are first reduced to optional texts, and an
 * absent text adds nothing.
 */
#include "data/v2/query.hpp"

#include <utility>

namespace veltrane::data::v2 {
namespace {

// Looks an enumerator up by its number, so each table must list its texts in the order of the
// enumerators, counted from 0.
template <class E, std::size_t N>
std::string_view text_of(const std::array<std::string_view, N>& texts, E v) noexcept {
  const auto i = static_cast<std::size_t>(v);
  // With a table of 3 texts, value 2 gives the last one and value 3 gives an empty view instead of
  // reading past the end.
  return i < N ? texts[i] : std::string_view{};
}

core::Request push(core::Request r, std::string_view key, std::string value) {
  return core::request_push_str(std::move(r), key, std::move(value));
}

// Only absence skips the pair: a text that is present but empty is still pushed with its key.
core::Request push_if(core::Request r, std::string_view key, std::optional<std::string> value) {
  if (!value) return r;
  return push(std::move(r), key, std::move(*value));
}

// The CursorRequest overloads change the request inside and leave the held cursor alone, so a
// cursor never becomes an ordinary pair here.
CursorRequest push(CursorRequest r, std::string_view key, std::string value) {
  r.request = push(std::move(r.request), key, std::move(value));
  return r;
}

CursorRequest push_if(CursorRequest r, std::string_view key, std::optional<std::string> value) {
  r.request = push_if(std::move(r.request), key, std::move(value));
  return r;
}

// The user pair is the first one pushed, ahead of whatever the setters add later. The address is
// passed on as given, with no check for an empty one.
core::Request with_user(const core::HttpClient& client, std::string_view path, std::string address) {
  return push(core::Request(client, std::string(path)), "user", std::move(address));
}

// Starts with no cursor, which asks for the first page.
CursorRequest paged(core::Request r) { return CursorRequest{std::move(r), std::nullopt}; }

// The texts of an enumeration list, joined as join_csv joins plain texts.
template <class T, class Text>
std::optional<std::string> join_texts_of(const std::vector<T>& values, Text text) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ',';
    out += text(values[i]);
  }
  // Tests the joined text, not the list: a single element without a text gives none, while two
  // such elements give "," and do send a pair.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

// ---- requests --------------------------------------------------------------------

std::optional<std::string> join_csv(std::vector<std::string> texts) {
  // {"a", "b"} becomes "a,b". Elements are copied as they are, so {"a,b"} gives the same text; an
  // element must not hold a comma of its own.
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ',';
    out += texts[i];
  }
  // Empty when the list was, or when it held one empty text: no pair then.
  if (out.empty()) return std::nullopt;
  return out;
}

// The selector is taken by value so that the visitor can bind to its alternative by non-const
// reference and move the strings out. The result owns its texts.
PositionsSelectorArgs positions_selector_args(PositionsSelector selector) {
  struct Visit {
    PositionsSelectorArgs operator()(PositionsSelector::User& s) const {
      return {std::move(s.address), std::nullopt};
    }
    // The one id is sent as it is, not joined: an empty id still sends its pair.
    PositionsSelectorArgs operator()(PositionsSelector::Condition& s) const {
      return {std::nullopt, std::move(s.id)};
    }
    // With an empty id list the condition is none, and the request is then the same as for the
    // user alone.
    PositionsSelectorArgs operator()(PositionsSelector::UserAndConditions& s) const {
      return {std::move(s.address), join_csv(std::move(s.conditions))};
    }
  };
  return std::visit(Visit{}, selector.which);
}

ResolutionsSelectorArgs resolutions_selector_args(ResolutionsSelector selector) {
  struct Visit {
    // The single id is not joined, so an empty one still yields a pair, unlike the two list forms
    // below.
    ResolutionsSelectorArgs operator()(ResolutionsSelector::QuestionId& s) const {
      return {std::move(s.id), std::nullopt, std::nullopt};
    }
    ResolutionsSelectorArgs operator()(ResolutionsSelector::Conditions& s) const {
      return {std::nullopt, join_csv(std::move(s.ids)), std::nullopt};
    }
    ResolutionsSelectorArgs operator()(ResolutionsSelector::EventIds& s) const {
      return {std::nullopt, std::nullopt, join_csv(std::move(s.ids))};
    }
  };
  return std::visit(Visit{}, selector.which);
}

// ---- builders --------------------------------------------------------------------

CursorRequest build_v2_activity_request(const core::HttpClient& client, std::string address) {
  return paged(with_user(client, "/v2/activity", std::move(address)));
}
CursorRequest build_v2_combo_activity_request(const core::HttpClient& client, std::string address) {
  return paged(with_user(client, "/v2/activity/combos", std::move(address)));
}
// Both texts come from the selector, so the request carries the user, the condition or both, in
// that order, before any setter runs.
CursorRequest build_v2_positions_request(const core::HttpClient& client, PositionsSelector selector) {
  PositionsSelectorArgs args = positions_selector_args(std::move(selector));
  core::Request r(client, "/v2/positions");
  r = push_if(std::move(r), "user", std::move(args.user));
  r = push_if(std::move(r), "condition", std::move(args.condition));
  return paged(std::move(r));
}
CursorRequest build_v2_combo_positions_request(const core::HttpClient& client, std::string address) {
  return paged(with_user(client, "/v2/positions/combos", std::move(address)));
}
// The token pair is always pushed, even for an empty id, because the route's row has it as a
// required parameter.
CursorRequest build_v2_prices_history_request(const core::HttpClient& client, std::string token_id) {
  return paged(push(core::Request(client, "/v2/prices-history"), "token_id", std::move(token_id)));
}
// An empty list leaves the request with its path alone.
CursorRequest build_v2_holders_request(const core::HttpClient& client, std::vector<std::string> conditions) {
  return paged(push_if(core::Request(client, "/v2/holders"), "condition", join_csv(std::move(conditions))));
}

core::Request build_v2_value_request(const core::HttpClient& client, std::string address) {
  return with_user(client, "/v2/value", std::move(address));
}
core::Request build_v2_user_pnl_request(const core::HttpClient& client, std::string address) {
  return with_user(client, "/v2/user-pnl", std::move(address));
}
core::Request build_v2_user_stats_request(const core::HttpClient& client, std::string address) {
  return with_user(client, "/v2/user-stats", std::move(address));
}
core::Request build_v2_user_volume_request(const core::HttpClient& client, std::string address) {
  return with_user(client, "/v2/user-volume", std::move(address));
}
core::Request build_v2_approvals_request(const core::HttpClient& client, std::string address) {
  return with_user(client, "/v2/approvals", std::move(address));
}
// Shares its path with the paged trader board, and the user pair is what tells them apart. Send
// the result with v2_get_leaderboard_user, which reads an envelope, not with v2_get_leaderboard,
// which reads a page.
core::Request build_v2_leaderboard_user_request(const core::HttpClient& client, std::string address) {
  return with_user(client, "/v2/leaderboard", std::move(address));
}
core::Request build_v2_live_volume_request(const core::HttpClient& client, std::vector<std::string> event_ids) {
  return push_if(core::Request(client, "/v2/live-volume"), "event_id", join_csv(std::move(event_ids)));
}
core::Request build_v2_resolutions_request(const core::HttpClient& client, ResolutionsSelector selector) {
  ResolutionsSelectorArgs args = resolutions_selector_args(std::move(selector));
  core::Request r(client, "/v2/resolutions");
  // The selector fills at most one of the three texts, so at most one of these calls adds a pair;
  // an empty id list leaves the request unfiltered.
  r = push_if(std::move(r), "question_id", std::move(args.question_id));
  r = push_if(std::move(r), "condition", std::move(args.condition));
  r = push_if(std::move(r), "event_id", std::move(args.event_id));
  return r;
}

// ---- enumerations ----------------------------------------------------------------

std::string_view pnl_interval_text(PnlInterval v) noexcept { return text_of(kPnlIntervalTexts, v); }
std::string_view pnl_fidelity_text(PnlFidelity v) noexcept { return text_of(kPnlFidelityTexts, v); }
std::string_view prices_interval_text(PricesInterval v) noexcept { return text_of(kPricesIntervalTexts, v); }
std::string_view position_sort_by_text(PositionSortBy v) noexcept { return text_of(kPositionSortByTexts, v); }
std::string_view combo_position_sort_by_text(ComboPositionSortBy v) noexcept {
  return text_of(kComboPositionSortByTexts, v);
}
std::string_view combo_position_status_text(ComboPositionStatus v) noexcept {
  return text_of(kComboPositionStatusTexts, v);
}
std::string_view activity_sort_by_text(ActivitySortBy v) noexcept { return text_of(kActivitySortByTexts, v); }
std::string_view leaderboard_board_text(LeaderboardBoard v) noexcept {
  return text_of(kLeaderboardBoardTexts, v);
}
// These two return the value's own text() instead of a table entry. Keep the argument alive while
// the view is in use.
std::string_view trade_side_text(const TradeSide& v) noexcept { return v.text(); }
std::string_view v2_activity_type_text(const V2ActivityType& v) noexcept { return v.text(); }

std::optional<std::string> join_v2_activity_types(const std::vector<V2ActivityType>& types) {
  return join_texts_of(types, [](const V2ActivityType& t) { return t.text(); });
}
// A status outside the table joins as an empty element, so a valid status followed by such a one
// ends in a comma.
std::optional<std::string> join_combo_position_statuses(const std::vector<ComboPositionStatus>& statuses) {
  return join_texts_of(statuses, &combo_position_status_text);
}

// ---- setters of a CursorRequest --------------------------------------------------

CursorRequest cursor_set_conditions(CursorRequest r, std::vector<std::string> ids) {
  // An empty list leaves the request unchanged; it does not clear a condition pair that the
  // builder already placed, as for holders or positions.
  return push_if(std::move(r), "condition", join_csv(std::move(ids)));
}
CursorRequest cursor_set_event_ids(CursorRequest r, std::vector<std::string> ids) {
  return push_if(std::move(r), "event_id", join_csv(std::move(ids)));
}
CursorRequest cursor_set_activity_types(CursorRequest r, std::vector<V2ActivityType> types) {
  return push_if(std::move(r), "type", join_v2_activity_types(types));
}
CursorRequest cursor_set_statuses(CursorRequest r, std::vector<ComboPositionStatus> statuses) {
  return push_if(std::move(r), "status", join_combo_position_statuses(statuses));
}
CursorRequest cursor_set_side(CursorRequest r, TradeSide side) {
  // The text is copied into a string of its own, since `side` ends with this call while the
  // request lives on.
  return push(std::move(r), "side", std::string(side.text()));
}
CursorRequest cursor_set_filter_type(CursorRequest r, FilterType v) {
  return push(std::move(r), "filter_type", std::string(filter_type_text(v)));
}
CursorRequest cursor_set_filter_amount(CursorRequest r, double v) {
  return push(std::move(r), "filter_amount", core::query_text(v));
}
CursorRequest cursor_set_min_balance(CursorRequest r, double v) {
  return push(std::move(r), "min_balance", core::query_text(v));
}
CursorRequest cursor_set_taker_only(CursorRequest r, bool v) {
  // False is sent as a pair too. To leave the choice to the service, do not call the setter; the
  // same holds for the other boolean setters.
  return push(std::move(r), "taker_only", core::query_text(v));
}
CursorRequest cursor_set_include_pnl(CursorRequest r, bool v) {
  return push(std::move(r), "include_pnl", core::query_text(v));
}
CursorRequest cursor_set_include_archived(CursorRequest r, bool v) {
  return push(std::move(r), "include_archived", core::query_text(v));
}
CursorRequest cursor_set_exclude_deposits_withdrawals(CursorRequest r, bool v) {
  return push(std::move(r), "exclude_deposits_withdrawals", core::query_text(v));
}
CursorRequest cursor_set_limit(CursorRequest r, std::uint32_t v) {
  // No range is checked here, so 0 is passed on like any other limit.
  return push(std::move(r), "limit", core::query_text(v));
}
// For numeric pairs without a setter of their own, such as "bucket_seconds"; the signed form below
// suits "start", "end" and "as_of". The key is the caller's and is not checked.
CursorRequest cursor_push_u32(CursorRequest r, std::string_view key, std::uint32_t v) {
  return push(std::move(r), key, core::query_text(v));
}
CursorRequest cursor_push_i64(CursorRequest r, std::string_view key, std::int64_t v) {
  return push(std::move(r), key, core::query_text(v));
}
CursorRequest cursor_set_sort_direction(CursorRequest r, SortDirection v) {
  // Goes through the core Request setter, so both kinds of request use the same key and texts.
  r.request = request_set_sort_direction(std::move(r.request), v);
  return r;
}
// This and the next three setters all write "sort_by", each with the texts of its own route:
// activity, positions, combo positions and the trader board. Use the one that fits the path, and
// only once per request.
CursorRequest cursor_set_activity_sort_by(CursorRequest r, ActivitySortBy v) {
  return push(std::move(r), "sort_by", std::string(activity_sort_by_text(v)));
}
CursorRequest cursor_set_positions_sort_by(CursorRequest r, PositionSortBy v) {
  return push(std::move(r), "sort_by", std::string(position_sort_by_text(v)));
}
CursorRequest cursor_set_combo_sort_by(CursorRequest r, ComboPositionSortBy v) {
  return push(std::move(r), "sort_by", std::string(combo_position_sort_by_text(v)));
}
CursorRequest cursor_set_board(CursorRequest r, LeaderboardBoard v) {
  return push(std::move(r), "sort_by", std::string(leaderboard_board_text(v)));
}
CursorRequest cursor_set_time_period(CursorRequest r, TimePeriod v) {
  // The boards take the window as "time_period"; builder volume takes the same texts under
  // "interval", through v2_set_volume_interval.
  return push(std::move(r), "time_period", std::string(v2_time_period_text(v)));
}
CursorRequest cursor_set_price_interval(CursorRequest r, PricesInterval v) {
  return push(std::move(r), "interval", std::string(prices_interval_text(v)));
}
core::Request request_push_position_status(core::Request request, PositionStatus status) {
  // The status carries its own text, copied here before the parameter goes away.
  return core::request_push_str(std::move(request), "status", std::string(status.text()));
}

CursorRequest cursor_set_position_status(CursorRequest r, PositionStatus status) {
  r.request = request_push_position_status(std::move(r.request), std::move(status));
  return r;
}

// ---- setters of a core Request ---------------------------------------------------

core::Request v2_set_conditions(core::Request r, std::vector<std::string> ids) {
  // The counterpart of cursor_set_conditions for envelope routes that filter by market, such as
  // value and open interest; an empty list adds nothing.
  return push_if(std::move(r), "condition", join_csv(std::move(ids)));
}
core::Request v2_set_limit(core::Request r, std::uint32_t v) {
  return push(std::move(r), "limit", core::query_text(v));
}
core::Request v2_set_volume_interval(core::Request r, TimePeriod v) {
  return push(std::move(r), "interval", std::string(v2_time_period_text(v)));
}
core::Request v2_set_pnl_interval(core::Request r, PnlInterval v) {
  // Same key as the volume window above but a different set of texts, so the two setters are not
  // interchangeable.
  return push(std::move(r), "interval", std::string(pnl_interval_text(v)));
}
core::Request v2_set_pnl_fidelity(core::Request r, PnlFidelity v) {
  return push(std::move(r), "fidelity", std::string(pnl_fidelity_text(v)));
}
core::Request request_set_sort_direction(core::Request r, SortDirection v) {
  return push(std::move(r), "sort_direction", std::string(sort_direction_text(v)));
}

}  // namespace veltrane::data::v2
