// The second-generation feed routes against the loopback server, once
// through their rows and once through their builders and setters (see
// data_v2_routes_test.cpp).
#include "data_v2_routes_util.hpp"

namespace veltrane::data::v2 {
namespace {

// Feeds the trades, activity and combo activity cases to the shared table test. For each case the
// test scripts the body under the path, sends the request through the row and then through the
// builder lambda, and compares both recorded targets with one literal string. A row fixes the
// order of the pairs by its argument positions, while a lambda fixes it by the order of its calls,
// so the setters must run in the order the target shows. The helper here gives both sides of a
// case the same list of parsed activity types.
std::vector<V2ActivityType> types(std::initializer_list<std::string_view> texts) {
  std::vector<V2ActivityType> out;
  // Neither case nor an unlisted word is changed or dropped by the parser: TRADE, trade and NOPE
  // come out again as type=TRADE%2Ctrade%2CNOPE.
  for (std::string_view t : texts) out.push_back(parse_v2_activity_type(t));
  return out;
}

// The lambda at the end names each test after its case, so names must be unique within the table
// and hold only letters, digits and underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(
    Routes, V2Routes,
    ::testing::Values(
        // ---- feeds ----
        RouteCase{"trades_bare", "/v2/trades", kPage, "/v2/trades",
                  row(kTrades, OptText(), JoinedList(), JoinedList(), OptTradeSide(), OptBool(), OptFilterType(),
                      OptF64(), OptI64(), OptI64(), OptU32(), OptText()),
                  built([](H c) { return v2_get_trades(paged(c, "/v2/trades")); })},
        RouteCase{"trades_cursor_only", "/v2/trades", kPage, "/v2/trades?cursor=",
                  row(kTrades, OptText(), JoinedList(), JoinedList(), OptTradeSide(), OptBool(), OptFilterType(),
                      OptF64(), OptI64(), OptI64(), OptU32(), OptText("")),
                  built([](H c) {
                    CursorRequest r = paged(c, "/v2/trades");
                    // An empty cursor is still a cursor: it gives the pair cursor= with no value,
                    // while the nullopt that paged() sets gives no pair, as in the case before.
                    r.cursor = "";
                    return v2_get_trades(std::move(r));
                  })},
        RouteCase{"trades_all", "/v2/trades", kPage,
                  "/v2/trades?user=0xU&condition=c1%2Cc2&event_id=e1&side=buy&taker_only=true&filter_type=TOKENS"
                  "&filter_amount=0.1&start=-9223372036854775808&end=0&limit=4294967295&cursor=z",
                  row(kTrades, OptText("0xU"), join_csv({"c1", "c2"}), join_csv({"e1"}),
                      OptTradeSide(parse_trade_side("buy")), OptBool(true), OptFilterType(FilterType::TOKENS),
                      OptF64(0.1), OptI64(kI64Min), OptI64(0), OptU32(kU32Max), OptText("z")),
                  built([](H c) {
                    // Each setter takes the request over and returns the grown one, so the result
                    // has to be assigned back before the next call.
                    CursorRequest r = paged(c, "/v2/trades");
                    // The user is pushed straight onto the inner request, and first, because the
                    // target opens with it.
                    r.request = core::request_push_str(std::move(r.request), "user", "0xU");
                    // Both ids share one pair with the comma escaped, condition=c1%2Cc2, instead
                    // of repeating the key.
                    r = cursor_set_conditions(std::move(r), {"c1", "c2"});
                    r = cursor_set_event_ids(std::move(r), {"e1"});
                    r = cursor_set_side(std::move(r), parse_trade_side("buy"));
                    r = cursor_set_taker_only(std::move(r), true);
                    r = cursor_set_filter_type(std::move(r), FilterType::TOKENS);
                    r = cursor_set_filter_amount(std::move(r), 0.1);
                    // The lowest 64-bit value shows that the sign and all 19 digits reach the
                    // query.
                    r = cursor_push_i64(std::move(r), "start", kI64Min);
                    // Zero counts as a given value and is sent as end=0; the row leaves the pair
                    // out for an empty OptI64.
                    r = cursor_push_i64(std::move(r), "end", 0);
                    // The largest unsigned 32-bit value must be written as 4294967295; a detour
                    // through a signed 32-bit type would show as -1.
                    r = cursor_set_limit(std::move(r), kU32Max);
                    // The cursor is a field beside the request, not one of its pairs, and joins
                    // the query at sending, after the limit.
                    r.cursor = "z";
                    return v2_get_trades(std::move(r));
                  })},
        RouteCase{"activity_all", "/v2/activity", kPage,
                  "/v2/activity?user=0xA&type=TRADE%2Ctrade%2CNOPE&condition=c&event_id=e&side=IN&start=1&end=2"
                  "&sort_by=TIMESTAMP&sort_direction=ASC&exclude_deposits_withdrawals=true&limit=7&cursor=k",
                  row(kActivity, S("0xA"), join_v2_activity_types(types({"TRADE", "trade", "NOPE"})), join_csv({"c"}),
                      join_csv({"e"}), OptTradeSide(parse_trade_side("IN")), OptI64(1), OptI64(2),
                      OptActivitySortBy(ActivitySortBy::TIMESTAMP), OptSortDirection(SortDirection::ASC),
                      OptBool(true), OptU32(7), OptText("k")),
                  built([](H c) {
                    // The builder has already written user=0xA, so the setters start with the
                    // second pair of the target.
                    CursorRequest r = build_v2_activity_request(c, "0xA");
                    r = cursor_set_activity_types(std::move(r), types({"TRADE", "trade", "NOPE"}));
                    r = cursor_set_conditions(std::move(r), {"c"});
                    r = cursor_set_event_ids(std::move(r), {"e"});
                    r = cursor_set_side(std::move(r), parse_trade_side("IN"));
                    r = cursor_push_i64(std::move(r), "start", 1);
                    r = cursor_push_i64(std::move(r), "end", 2);
                    r = cursor_set_activity_sort_by(std::move(r), ActivitySortBy::TIMESTAMP);
                    r = cursor_set_sort_direction(std::move(r), SortDirection::ASC);
                    r = cursor_set_exclude_deposits_withdrawals(std::move(r), true);
                    r = cursor_set_limit(std::move(r), 7);
                    r.cursor = "k";
                    return v2_get_activity(std::move(r));
                  })},
        RouteCase{"activity_empty_user", "/v2/activity", kPage, "/v2/activity?user=",
                  row(kActivity, S(""), join_v2_activity_types({}), JoinedList(), JoinedList(), OptTradeSide(),
                      OptI64(), OptI64(), OptActivitySortBy(), OptSortDirection(), OptBool(), OptU32(), OptText()),
                  built([](H c) { return v2_get_activity(build_v2_activity_request(c, "")); })},
        RouteCase{"combo_activity", "/v2/activity/combos", kPage, "/v2/activity/combos?user=0xA&condition=c1&limit=5",
                  row(kComboActivity, S("0xA"), join_csv({"c1"}), OptU32(5), OptText()), built([](H c) {
                    // The inner calls run first: the builder adds the user, then the conditions
                    // follow, and the limit comes last, as in the target.
                    CursorRequest r = cursor_set_conditions(build_v2_combo_activity_request(c, "0xA"), {"c1"});
                    return v2_get_combo_activity(cursor_set_limit(std::move(r), 5));
                  })}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrane::data::v2
