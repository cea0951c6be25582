// The second-generation routes of a wallet's positions and combo positions
// against the loopback server, once through their rows and once through
// their builders and setters (see data_v2_routes_test.cpp).
#include "data_v2_routes_util.hpp"

namespace veltrane::data::v2 {
namespace {

// Covers the positions and combo positions routes in the shared table test, sending each case
// through its row and through its builder lambda. A positions request starts from a selector,
// which reaches the query in two ways: this helper splits it into the row's user and condition
// arguments and leaves the others empty, while the lambdas hand it to build_v2_positions_request.
// The selector cases check that both ways give the same target, and the fuller cases add filters,
// sorting, time bounds and a cursor.
Send positions_row(PositionsSelector selector) {
  // The parts may be local: row() copies its arguments into the function it returns. The row
  // itself is captured by reference and has to outlive that function.
  PositionsSelectorArgs a = positions_selector_args(std::move(selector));
  // The empty arguments follow the row's parameter order. Neighbours such as the two OptI64 bounds
  // share a type, so swapping them would still compile.
  return row(kPositions, a.user, a.condition, OptPositionStatus(), JoinedList(), OptText(), OptFilterType(),
             OptF64(), OptBool(), OptPositionSortBy(), OptSortDirection(), OptI64(), OptI64(), OptU32(),
             OptText());
}
// The first cases set an empty id against an empty list: a condition selector holding "" still
// sends condition=, while a user with no conditions sends no such pair.
INSTANTIATE_TEST_SUITE_P(
    Routes, V2Routes,
    ::testing::Values(
        // ---- wallet ----
        RouteCase{"positions_user", "/v2/positions", kPage, "/v2/positions?user=0xU",
                  positions_row(PS{PS::User{"0xU"}}),
                  built([](H c) { return v2_get_positions(build_v2_positions_request(c, PS{PS::User{"0xU"}})); })},
        RouteCase{"positions_condition_empty_id", "/v2/positions", kPage, "/v2/positions?condition=",
                  positions_row(PS{PS::Condition{""}}),
                  built([](H c) { return v2_get_positions(build_v2_positions_request(c, PS{PS::Condition{""}})); })},
        RouteCase{"positions_user_no_conditions", "/v2/positions", kPage, "/v2/positions?user=0xU",
                  positions_row(PS{PS::UserAndConditions{"0xU", {}}}), built([](H c) {
                    // With an empty list this selector gives the same target as the plain user
                    // selector, /v2/positions?user=0xU.
                    return v2_get_positions(build_v2_positions_request(c, PS{PS::UserAndConditions{"0xU", {}}}));
                  })},
        RouteCase{"positions_all", "/v2/positions", kPage,
                  "/v2/positions?user=0xU&condition=c1%2Cc2&status=open&event_id=e1%2Ce2&title=a+b&filter_type=CASH"
                  "&filter_amount=-0&include_archived=false&sort_by=TOTAL_PNL&sort_direction=DESC&start=1&end=2"
                  "&limit=3&cursor=q",
                  row(kPositions, OptText("0xU"), join_csv({"c1", "c2"}), OptPositionStatus(parse_position_status("open")),
                      join_csv({"e1", "e2"}), OptText("a b"), OptFilterType(FilterType::CASH), OptF64(-0.0),
                      OptBool(false), OptPositionSortBy(PositionSortBy::TOTAL_PNL),
                      OptSortDirection(SortDirection::DESC), OptI64(1), OptI64(2), OptU32(3), OptText("q")),
                  built([](H c) {
                    // The selector writes both opening pairs, the user and then condition=c1%2Cc2,
                    // so no conditions are set afterwards.
                    CursorRequest r = build_v2_positions_request(c, PS{PS::UserAndConditions{"0xU", {"c1", "c2"}}});
                    // The parsed status keeps its spelling: the lower-case text goes out as
                    // status=open.
                    r = cursor_set_position_status(std::move(r), parse_position_status("open"));
                    r = cursor_set_event_ids(std::move(r), {"e1", "e2"});
                    // The title is pushed onto the inner request, where form encoding turns its
                    // space into a plus, title=a+b.
                    r.request = core::request_push_str(std::move(r.request), "title", "a b");
                    r = cursor_set_filter_type(std::move(r), FilterType::CASH);
                    // Negative zero compares equal to zero, so a test for zero would lose its
                    // sign; the expected text is -0, with no decimal part.
                    r = cursor_set_filter_amount(std::move(r), -0.0);
                    // False is sent as include_archived=false, since it was given and is not a
                    // missing value.
                    r = cursor_set_include_archived(std::move(r), false);
                    r = cursor_set_positions_sort_by(std::move(r), PositionSortBy::TOTAL_PNL);
                    r = cursor_set_sort_direction(std::move(r), SortDirection::DESC);
                    r = cursor_push_i64(std::move(r), "start", 1);
                    r = cursor_push_i64(std::move(r), "end", 2);
                    r = cursor_set_limit(std::move(r), 3);
                    // Assigning the cursor last is a matter of style: being a field, it would end
                    // the query wherever it was set.
                    r.cursor = "q";
                    return v2_get_positions(std::move(r));
                  })},
        RouteCase{"combo_positions_all", "/v2/positions/combos", kPage,
                  "/v2/positions/combos?user=0xU&condition=c&status=OPEN%2CRESOLVED_WIN&sort_by=FIRST_ENTRY"
                  "&sort_direction=ASC&updated_after=10&updated_before=20&limit=1&cursor=n",
                  row(kComboPositions, S("0xU"), join_csv({"c"}),
                      join_combo_position_statuses({ComboPositionStatus::OPEN, ComboPositionStatus::RESOLVED_WIN}),
                      OptComboPositionSortBy(ComboPositionSortBy::FIRST_ENTRY), OptSortDirection(SortDirection::ASC),
                      OptI64(10), OptI64(20), OptU32(1), OptText("n")),
                  built([](H c) {
                    // The combo route takes a user directly instead of a selector, so conditions
                    // are added by a setter of their own.
                    CursorRequest r = build_v2_combo_positions_request(c, "0xU");
                    r = cursor_set_conditions(std::move(r), {"c"});
                    // Both statuses are joined into one pair in list order,
                    // status=OPEN%2CRESOLVED_WIN.
                    r = cursor_set_statuses(std::move(r), {ComboPositionStatus::OPEN, ComboPositionStatus::RESOLVED_WIN});
                    r = cursor_set_combo_sort_by(std::move(r), ComboPositionSortBy::FIRST_ENTRY);
                    r = cursor_set_sort_direction(std::move(r), SortDirection::ASC);
                    // These bounds have keys of their own, not the start and end of the positions
                    // route, and go out in this order.
                    r = cursor_push_i64(std::move(r), "updated_after", 10);
                    r = cursor_push_i64(std::move(r), "updated_before", 20);
                    r = cursor_set_limit(std::move(r), 1);
                    r.cursor = "n";
                    return v2_get_combo_positions(std::move(r));
                  })},
        RouteCase{"combo_positions_empty_statuses", "/v2/positions/combos", kPage, "/v2/positions/combos?user=0xU",
                  row(kComboPositions, S("0xU"), JoinedList(), join_combo_position_statuses({}),
                      OptComboPositionSortBy(), OptSortDirection(), OptI64(), OptI64(), OptU32(), OptText()),
                  built([](H c) {
                    // An empty status list must add nothing, not an empty status= pair, so the
                    // target ends after the user.
                    return v2_get_combo_positions(cursor_set_statuses(build_v2_combo_positions_request(c, "0xU"), {}));
                  })}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrane::data::v2
