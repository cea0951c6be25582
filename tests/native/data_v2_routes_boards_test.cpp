// The second-generation board routes against the loopback server, once
// through their rows and once through their builders and setters (see
// data_v2_routes_test.cpp).
#include "data_v2_routes_util.hpp"

namespace veltrane::data::v2 {
namespace {

// Each case gives one expected request target that two routes to it must match: a `row` with
// positional optional arguments, and a `built` lambda that assembles the request step by step. An
// optional left empty adds nothing to the query, while one holding a value adds its pair even if
// the text is empty. A change to a parameter's name, order or encoding therefore has to be made on
// both sides.
INSTANTIATE_TEST_SUITE_P(
    Routes, V2Routes,
    ::testing::Values(
        // ---- boards ----
        RouteCase{"leaderboard_bare", "/v2/leaderboard", kPage, "/v2/leaderboard",
                  row(kLeaderboard, OptTimePeriod(), OptText(), OptLeaderboardBoard(), OptU32(), OptText()),
                  built([](H c) { return v2_get_leaderboard(paged(c, "/v2/leaderboard")); })},
        RouteCase{"leaderboard_all", "/v2/leaderboard", kPage,
                  "/v2/leaderboard?time_period=week&category=politics&sort_by=VOLUME&limit=20&cursor=c",
                  row(kLeaderboard, OptTimePeriod(TimePeriod::WEEK), OptText("politics"),
                      OptLeaderboardBoard(LeaderboardBoard::VOLUME), OptU32(20), OptText("c")),
                  built([](H c) {
                    // The calls follow the order of the pairs in the expected target: time period,
                    // category, board, limit, then cursor. The board is sent under the name
                    // `sort_by`.
                    CursorRequest r = cursor_set_time_period(paged(c, "/v2/leaderboard"), TimePeriod::WEEK);
                    // Only the inner request is moved out, and the result is put back at once, so
                    // `r` is whole again before the next setter takes it.
                    r.request = core::request_push_str(std::move(r.request), "category", "politics");
                    r = cursor_set_board(std::move(r), LeaderboardBoard::VOLUME);
                    r = cursor_set_limit(std::move(r), 20);
                    r.cursor = "c";
                    return v2_get_leaderboard(std::move(r));
                  })},
        RouteCase{"biggest_winners", "/v2/biggest-winners", kPage, "/v2/biggest-winners?time_period=all&category=",
                  row(kBiggestWinners, OptTimePeriod(TimePeriod::ALL), OptText(""), OptU32(), OptText()),
                  built([](H c) {
                    CursorRequest r = cursor_set_time_period(paged(c, "/v2/biggest-winners"), TimePeriod::ALL);
                    // An empty category is still sent, as `category=`, matching `OptText("")` in
                    // the row; `OptText()` would leave the pair out. Likewise `TimePeriod::ALL` is
                    // sent as `all`, not dropped.
                    r.request = core::request_push_str(std::move(r.request), "category", "");
                    return v2_get_biggest_winners(std::move(r));
                  })},
        RouteCase{"builders_leaderboard", "/v2/builders/leaderboard", kPage,
                  "/v2/builders/leaderboard?time_period=day&limit=3&cursor=x",
                  row(kBuildersLeaderboard, OptTimePeriod(TimePeriod::DAY), OptU32(3), OptText("x")),
                  built([](H c) {
                    // This route's row has no category argument, so the query goes from the period
                    // straight to the limit.
                    CursorRequest r = cursor_set_time_period(paged(c, "/v2/builders/leaderboard"), TimePeriod::DAY);
                    r = cursor_set_limit(std::move(r), 3);
                    r.cursor = "x";
                    return v2_get_builders_leaderboard(std::move(r));
                  })},
        RouteCase{"leaderboard_user", "/v2/leaderboard", kNull,
                  "/v2/leaderboard?user=0xU&time_period=week&category=Sports+x",
                  row(kLeaderboardUser, S("0xU"), OptTimePeriod(TimePeriod::WEEK), OptText("Sports x")),
                  built([](H c) {
                    // The path is the same as the leaderboard's, with `user` as the first pair.
                    // The builder yields a plain `core::Request` with no cursor or limit, so the
                    // period is set through `v2_set_time_period` instead of the cursor setter. The
                    // space in "Sports x" goes out as a plus sign.
                    core::Request r = v2_set_time_period(build_v2_leaderboard_user_request(c, "0xU"), TimePeriod::WEEK);
                    return v2_get_leaderboard_user(core::request_push_str(std::move(r), "category", "Sports x"));
                  })},
        RouteCase{"leaderboard_user_empty_category", "/v2/leaderboard", kNull, "/v2/leaderboard?user=0xU&category=",
                  row(kLeaderboardUser, S("0xU"), OptTimePeriod(), OptText("")), built([](H c) {
                    // With no period set, `category=` directly follows the user.
                    return v2_get_leaderboard_user(
                        core::request_push_str(build_v2_leaderboard_user_request(c, "0xU"), "category", ""));
                  })}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrane::data::v2
