// Every second-generation trading-data route against the loopback server,
// once through its row and once through its builder and setters: both send
// the same exact request line, the cursor (when given) last.
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core_test_server.hpp"
#include "core_test_util.hpp"
#include "data/client.hpp"
#include "data/v2/api/boards.hpp"
#include "data/v2/api/feeds.hpp"
#include "data/v2/api/markets.hpp"
#include "data/v2/api/service.hpp"
#include "data/v2/api/wallet.hpp"
#include "data/v2/query.hpp"
#include "json/codecs.hpp"
#include "json/writer.hpp"

namespace veltrane::data::v2 {
namespace {

using namespace routes;
using testing::run_sync;
using S = std::string;
using Texts = std::vector<std::string>;
constexpr auto N = std::nullopt;

struct Fixture {
  testing::TestServer server;
  DataClient client = [this] {
    DataClientConfig c = data_client_default_config();
    c.base_url = server.base();
    c.timeout_ms = 5000;
    return *build_data_client(std::move(c));
  }();
};
Fixture& fixture() {
  static Fixture f;
  return f;
}

// What a call came to: nothing for success, the error's display otherwise.
using Outcome = std::optional<std::string>;
template <class T>
Outcome outcome(const std::expected<T, DataError>& r) {
  if (r) return std::nullopt;
  return r.error().display();
}

using Send = std::function<Outcome(const core::HttpClient&)>;

// Through the row, as the Python layer holds the answer.
template <class Row, class... Args>
Send row(const Row& r, Args... args) {
  return [&r, args...](const core::HttpClient& c) { return outcome(run_sync(v2_send_row_value(r, c, args...))); };
}

// Through a builder, the setters and the route's v2_get_ call.
template <class F>
Send built(F make_and_send) {
  return [make_and_send](const core::HttpClient& c) { return outcome(run_sync(make_and_send(c))); };
}

const std::string kPage =
    R"({"data":[],"pagination":{"limit":0,"offset":0,"has_more":false,"next_cursor":null}})";
const std::string kList = R"({"data":[]})";
const std::string kNull = R"({"data":null})";
// An envelope around the record every field of which is at its default.
template <class T>
std::string record() {
  return R"({"data":)" + json::to_compact(json::to_value(T{})) + "}";
}

struct RouteCase {
  const char* name;
  std::string path;
  std::string body;    // a 2xx answer the route decodes
  std::string target;  // the request line's target: path and query as sent
  Send via_row;
  Send via_builder;
};

std::ostream& operator<<(std::ostream& os, const RouteCase& c) { return os << c.name; }

class V2Routes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(V2Routes, RowAndBuilderSendTheSameRequestLine) {
  const RouteCase& c = GetParam();
  Fixture& f = fixture();
  f.server.script(c.path, {{.status = 200, .body = c.body}});
  for (const Send* send : {&c.via_row, &c.via_builder}) {
    SCOPED_TRACE(send == &c.via_row ? "row" : "builder");
    const std::size_t before = f.server.requests(c.path).size();
    const Outcome out = (*send)(f.client.main_client);
    EXPECT_EQ(out, std::nullopt);
    const auto seen = f.server.requests(c.path);
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, "GET");
    EXPECT_EQ(seen.back().target, c.target);
    EXPECT_TRUE(seen.back().body.empty());
  }
}

using PS = PositionsSelector;
using RS = ResolutionsSelector;
using H = const core::HttpClient&;
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

CursorRequest paged(H c, const char* path) { return CursorRequest{core::Request(c, path), N}; }

std::vector<V2ActivityType> types(std::initializer_list<std::string_view> texts) {
  std::vector<V2ActivityType> out;
  for (std::string_view t : texts) out.push_back(parse_v2_activity_type(t));
  return out;
}

Send positions_row(PositionsSelector selector) {
  PositionsSelectorArgs a = positions_selector_args(std::move(selector));
  return row(kPositions, a.user, a.condition, OptPositionStatus(), JoinedList(), OptText(), OptFilterType(),
             OptF64(), OptBool(), OptPositionSortBy(), OptSortDirection(), OptI64(), OptI64(), OptU32(),
             OptText());
}
Send resolutions_row(ResolutionsSelector selector) {
  ResolutionsSelectorArgs a = resolutions_selector_args(std::move(selector));
  return row(kResolutions, a.question_id, a.condition, a.event_id);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, V2Routes,
    ::testing::Values(
        // ---- service, open interest, resolutions, builder volume ----
        RouteCase{"status", "/v2/status", record<ServiceStatus>(), "/v2/status", row(kStatus),
                  built([](H c) { return v2_get_status(core::Request(c, "/v2/status")); })},
        RouteCase{"open_interest_bare", "/v2/oi", kList, "/v2/oi", row(kOpenInterest, join_csv({})),
                  built([](H c) { return v2_get_open_interest(v2_set_conditions(core::Request(c, "/v2/oi"), {})); })},
        RouteCase{"open_interest_two", "/v2/oi", kList, "/v2/oi?condition=c1%2Cc2",
                  row(kOpenInterest, join_csv({"c1", "c2"})), built([](H c) {
                    return v2_get_open_interest(v2_set_conditions(core::Request(c, "/v2/oi"), {"c1", "c2"}));
                  })},
        RouteCase{"resolutions_question_id", "/v2/resolutions", kList, "/v2/resolutions?question_id=q+1",
                  resolutions_row(RS{RS::QuestionId{"q 1"}}), built([](H c) {
                    return v2_get_resolutions(build_v2_resolutions_request(c, RS{RS::QuestionId{"q 1"}}));
                  })},
        RouteCase{"resolutions_conditions", "/v2/resolutions", kList, "/v2/resolutions?condition=a%2Cb",
                  resolutions_row(RS{RS::Conditions{{"a", "b"}}}), built([](H c) {
                    return v2_get_resolutions(build_v2_resolutions_request(c, RS{RS::Conditions{{"a", "b"}}}));
                  })},
        RouteCase{"resolutions_event_ids_empty", "/v2/resolutions", kList, "/v2/resolutions",
                  resolutions_row(RS{RS::EventIds{{}}}), built([](H c) {
                    return v2_get_resolutions(build_v2_resolutions_request(c, RS{RS::EventIds{{}}}));
                  })},
        RouteCase{"builder_volume_bare", "/v2/builders/volume", kList, "/v2/builders/volume",
                  row(kBuilderVolume, OptTimePeriod(), OptU32()),
                  built([](H c) { return v2_get_builder_volume(core::Request(c, "/v2/builders/volume")); })},
        RouteCase{"builder_volume_all", "/v2/builders/volume", kList, "/v2/builders/volume?interval=month&limit=5",
                  row(kBuilderVolume, OptTimePeriod(TimePeriod::MONTH), OptU32(5)), built([](H c) {
                    core::Request r = v2_set_volume_interval(core::Request(c, "/v2/builders/volume"), TimePeriod::MONTH);
                    return v2_get_builder_volume(v2_set_limit(std::move(r), 5));
                  })},
        // ---- markets ----
        RouteCase{"live_volume_two", "/v2/live-volume", record<LiveVolume>(), "/v2/live-volume?event_id=a%2Cb",
                  row(kLiveVolume, join_csv({"a", "b"})),
                  built([](H c) { return v2_get_live_volume(build_v2_live_volume_request(c, {"a", "b"})); })},
        RouteCase{"live_volume_empty", "/v2/live-volume", record<LiveVolume>(), "/v2/live-volume",
                  row(kLiveVolume, join_csv({})),
                  built([](H c) { return v2_get_live_volume(build_v2_live_volume_request(c, {})); })},
        RouteCase{"holders_all", "/v2/holders", kPage,
                  "/v2/holders?condition=c1%2Cc2&min_balance=2.5&include_pnl=false&limit=10&cursor=cur",
                  row(kHolders, join_csv({"c1", "c2"}), OptF64(2.5), OptBool(false), OptU32(10), OptText("cur")),
                  built([](H c) {
                    CursorRequest r = build_v2_holders_request(c, {"c1", "c2"});
                    r = cursor_set_min_balance(std::move(r), 2.5);
                    r = cursor_set_include_pnl(std::move(r), false);
                    r = cursor_set_limit(std::move(r), 10);
                    r.cursor = "cur";
                    return v2_get_holders(std::move(r));
                  })},
        RouteCase{"holders_empty_list", "/v2/holders", kPage, "/v2/holders",
                  row(kHolders, join_csv({}), OptF64(), OptBool(), OptU32(), OptText()),
                  built([](H c) { return v2_get_holders(build_v2_holders_request(c, {})); })},
        RouteCase{"prices_history_all", "/v2/prices-history", kPage,
                  "/v2/prices-history?token_id=t&start=-5&end=10&interval=6h&bucket_seconds=60&as_of=7&limit=0&cursor=",
                  row(kPricesHistory, S("t"), OptI64(-5), OptI64(10), OptPricesInterval(PricesInterval::SIX_HOURS),
                      OptU32(60), OptI64(7), OptU32(0), OptText("")),
                  built([](H c) {
                    CursorRequest r = build_v2_prices_history_request(c, "t");
                    r = cursor_push_i64(std::move(r), "start", -5);
                    r = cursor_push_i64(std::move(r), "end", 10);
                    r = cursor_set_price_interval(std::move(r), PricesInterval::SIX_HOURS);
                    r = cursor_push_u32(std::move(r), "bucket_seconds", 60);
                    r = cursor_push_i64(std::move(r), "as_of", 7);
                    r = cursor_push_u32(std::move(r), "limit", 0);
                    r.cursor = "";
                    return v2_get_prices_history(std::move(r));
                  })},
        RouteCase{"prices_history_empty_token", "/v2/prices-history", kPage, "/v2/prices-history?token_id=",
                  row(kPricesHistory, S(""), OptI64(), OptI64(), OptPricesInterval(), OptU32(), OptI64(), OptU32(),
                      OptText()),
                  built([](H c) { return v2_get_prices_history(build_v2_prices_history_request(c, "")); })},
        // ---- boards ----
        RouteCase{"leaderboard_bare", "/v2/leaderboard", kPage, "/v2/leaderboard",
                  row(kLeaderboard, OptTimePeriod(), OptText(), OptLeaderboardBoard(), OptU32(), OptText()),
                  built([](H c) { return v2_get_leaderboard(paged(c, "/v2/leaderboard")); })},
        RouteCase{"leaderboard_all", "/v2/leaderboard", kPage,
                  "/v2/leaderboard?time_period=week&category=politics&sort_by=VOLUME&limit=20&cursor=c",
                  row(kLeaderboard, OptTimePeriod(TimePeriod::WEEK), OptText("politics"),
                      OptLeaderboardBoard(LeaderboardBoard::VOLUME), OptU32(20), OptText("c")),
                  built([](H c) {
                    CursorRequest r = cursor_set_time_period(paged(c, "/v2/leaderboard"), TimePeriod::WEEK);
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
                    r.request = core::request_push_str(std::move(r.request), "category", "");
                    return v2_get_biggest_winners(std::move(r));
                  })},
        RouteCase{"builders_leaderboard", "/v2/builders/leaderboard", kPage,
                  "/v2/builders/leaderboard?time_period=day&limit=3&cursor=x",
                  row(kBuildersLeaderboard, OptTimePeriod(TimePeriod::DAY), OptU32(3), OptText("x")),
                  built([](H c) {
                    CursorRequest r = cursor_set_time_period(paged(c, "/v2/builders/leaderboard"), TimePeriod::DAY);
                    r = cursor_set_limit(std::move(r), 3);
                    r.cursor = "x";
                    return v2_get_builders_leaderboard(std::move(r));
                  })},
        RouteCase{"leaderboard_user", "/v2/leaderboard", kNull,
                  "/v2/leaderboard?user=0xU&time_period=week&category=Sports+x",
                  row(kLeaderboardUser, S("0xU"), OptTimePeriod(TimePeriod::WEEK), OptText("Sports x")),
                  built([](H c) {
                    core::Request r = v2_set_time_period(build_v2_leaderboard_user_request(c, "0xU"), TimePeriod::WEEK);
                    return v2_get_leaderboard_user(core::request_push_str(std::move(r), "category", "Sports x"));
                  })},
        RouteCase{"leaderboard_user_empty_category", "/v2/leaderboard", kNull, "/v2/leaderboard?user=0xU&category=",
                  row(kLeaderboardUser, S("0xU"), OptTimePeriod(), OptText("")), built([](H c) {
                    return v2_get_leaderboard_user(
                        core::request_push_str(build_v2_leaderboard_user_request(c, "0xU"), "category", ""));
                  })},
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
                    CursorRequest r = paged(c, "/v2/trades");
                    r.request = core::request_push_str(std::move(r.request), "user", "0xU");
                    r = cursor_set_conditions(std::move(r), {"c1", "c2"});
                    r = cursor_set_event_ids(std::move(r), {"e1"});
                    r = cursor_set_side(std::move(r), parse_trade_side("buy"));
                    r = cursor_set_taker_only(std::move(r), true);
                    r = cursor_set_filter_type(std::move(r), FilterType::TOKENS);
                    r = cursor_set_filter_amount(std::move(r), 0.1);
                    r = cursor_push_i64(std::move(r), "start", kI64Min);
                    r = cursor_push_i64(std::move(r), "end", 0);
                    r = cursor_set_limit(std::move(r), kU32Max);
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
                    CursorRequest r = cursor_set_conditions(build_v2_combo_activity_request(c, "0xA"), {"c1"});
                    return v2_get_combo_activity(cursor_set_limit(std::move(r), 5));
                  })},
        // ---- wallet ----
        RouteCase{"positions_user", "/v2/positions", kPage, "/v2/positions?user=0xU",
                  positions_row(PS{PS::User{"0xU"}}),
                  built([](H c) { return v2_get_positions(build_v2_positions_request(c, PS{PS::User{"0xU"}})); })},
        RouteCase{"positions_condition_empty_id", "/v2/positions", kPage, "/v2/positions?condition=",
                  positions_row(PS{PS::Condition{""}}),
                  built([](H c) { return v2_get_positions(build_v2_positions_request(c, PS{PS::Condition{""}})); })},
        RouteCase{"positions_user_no_conditions", "/v2/positions", kPage, "/v2/positions?user=0xU",
                  positions_row(PS{PS::UserAndConditions{"0xU", {}}}), built([](H c) {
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
                    CursorRequest r = build_v2_positions_request(c, PS{PS::UserAndConditions{"0xU", {"c1", "c2"}}});
                    r = cursor_set_position_status(std::move(r), parse_position_status("open"));
                    r = cursor_set_event_ids(std::move(r), {"e1", "e2"});
                    r.request = core::request_push_str(std::move(r.request), "title", "a b");
                    r = cursor_set_filter_type(std::move(r), FilterType::CASH);
                    r = cursor_set_filter_amount(std::move(r), -0.0);
                    r = cursor_set_include_archived(std::move(r), false);
                    r = cursor_set_positions_sort_by(std::move(r), PositionSortBy::TOTAL_PNL);
                    r = cursor_set_sort_direction(std::move(r), SortDirection::DESC);
                    r = cursor_push_i64(std::move(r), "start", 1);
                    r = cursor_push_i64(std::move(r), "end", 2);
                    r = cursor_set_limit(std::move(r), 3);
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
                    CursorRequest r = build_v2_combo_positions_request(c, "0xU");
                    r = cursor_set_conditions(std::move(r), {"c"});
                    r = cursor_set_statuses(std::move(r), {ComboPositionStatus::OPEN, ComboPositionStatus::RESOLVED_WIN});
                    r = cursor_set_combo_sort_by(std::move(r), ComboPositionSortBy::FIRST_ENTRY);
                    r = cursor_set_sort_direction(std::move(r), SortDirection::ASC);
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
                    return v2_get_combo_positions(cursor_set_statuses(build_v2_combo_positions_request(c, "0xU"), {}));
                  })},
        RouteCase{"value", "/v2/value", record<PortfolioValue>(), "/v2/value?user=0xU&condition=c1%2Cc2",
                  row(kValue, S("0xU"), join_csv({"c1", "c2"})), built([](H c) {
                    return v2_get_value(
                        core::request_push_str(build_v2_value_request(c, "0xU"), "condition", *join_csv({"c1", "c2"})));
                  })},
        RouteCase{"value_one_empty_condition", "/v2/value", record<PortfolioValue>(), "/v2/value?user=0xU",
                  row(kValue, S("0xU"), join_csv({""})),
                  built([](H c) { return v2_get_value(build_v2_value_request(c, "0xU")); })},
        RouteCase{"user_pnl_all", "/v2/user-pnl", record<UserPnlSeries>(), "/v2/user-pnl?user=0xU&interval=12h&fidelity=18h",
                  row(kUserPnl, S("0xU"), OptPnlInterval(PnlInterval::TWELVE_HOURS),
                      OptPnlFidelity(PnlFidelity::EIGHTEEN_HOURS)),
                  built([](H c) {
                    core::Request r = v2_set_pnl_interval(build_v2_user_pnl_request(c, "0xU"), PnlInterval::TWELVE_HOURS);
                    return v2_get_user_pnl(v2_set_pnl_fidelity(std::move(r), PnlFidelity::EIGHTEEN_HOURS));
                  })},
        RouteCase{"user_pnl_fidelity_only", "/v2/user-pnl", record<UserPnlSeries>(), "/v2/user-pnl?user=0xU&fidelity=1h",
                  row(kUserPnl, S("0xU"), OptPnlInterval(), OptPnlFidelity(PnlFidelity::ONE_HOUR)), built([](H c) {
                    return v2_get_user_pnl(v2_set_pnl_fidelity(build_v2_user_pnl_request(c, "0xU"), PnlFidelity::ONE_HOUR));
                  })},
        RouteCase{"approvals", "/v2/approvals", record<Approvals>(), "/v2/approvals?user=0xU", row(kApprovals, S("0xU")),
                  built([](H c) { return v2_get_approvals(build_v2_approvals_request(c, "0xU")); })},
        RouteCase{"user_stats", "/v2/user-stats", kNull, "/v2/user-stats?user=0xU", row(kUserStats, S("0xU")),
                  built([](H c) { return v2_get_user_stats(build_v2_user_stats_request(c, "0xU")); })},
        RouteCase{"user_volume_end_only", "/v2/user-volume", record<UserVolume>(), "/v2/user-volume?user=0xU&end=-3",
                  row(kUserVolume, S("0xU"), OptI64(), OptI64(-3)), built([](H c) {
                    return v2_get_user_volume(core::request_push_i64(build_v2_user_volume_request(c, "0xU"), "end", -3));
                  })},
        RouteCase{"user_volume_both", "/v2/user-volume", record<UserVolume>(),
                  "/v2/user-volume?user=0xU&start=100&end=200", row(kUserVolume, S("0xU"), OptI64(100), OptI64(200)),
                  built([](H c) {
                    core::Request r = core::request_push_i64(build_v2_user_volume_request(c, "0xU"), "start", 100);
                    return v2_get_user_volume(core::request_push_i64(std::move(r), "end", 200));
                  })}),
    [](const auto& info) { return std::string(info.param.name); });

// Which client-side quota each row's path falls under: the first rule that
// matches, or the global quota alone ("").
TEST(V2RouteQuotas, EachRowMeetsItsRule) {
  const DataClient& client = fixture().client;
  const auto& limiter = client.main_client.rate_limiter();
  ASSERT_TRUE(limiter);
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {kTrades.path, "/v2/trades"},
      {kActivity.path, "/v2/activity"},
      // Shares the activity quota.
      {kComboActivity.path, "/v2/activity"},
      {kPositions.path, "/v2/positions"},
      // Its own rule stands before "/v2/positions", which it continues.
      {kComboPositions.path, "/v2/positions/combos"},
      {kUserPnl.path, "/v2/user-pnl"},
      {kHolders.path, "/v2/holders"},
      {kStatus.path, ""},
      {kOpenInterest.path, ""},
      {kResolutions.path, ""},
      {kBuilderVolume.path, ""},
      {kLiveVolume.path, ""},
      {kPricesHistory.path, ""},
      {kLeaderboard.path, ""},
      {kLeaderboardUser.path, ""},
      {kBiggestWinners.path, ""},
      {kBuildersLeaderboard.path, ""},
      {kValue.path, ""},
      {kApprovals.path, ""},
      {kUserStats.path, ""},
      {kUserVolume.path, ""},
  };
  for (const auto& [path, rule_path] : cases) {
    const core::RouteRule* rule = limiter->match(path, core::Method::Get);
    EXPECT_EQ(rule ? rule->path : std::string_view(), rule_path) << path;
  }
}

// The typed answers of the rows: the payload of an envelope (none for an
// optional one that is null), and the page with its rows.
TEST(V2RouteAnswers, RowsGiveTheirTypedAnswers) {
  Fixture& f = fixture();
  f.server.script("/v2/oi", {{.status = 200, .body = R"({"data":[{"condition_id":"c","value":1.5}]})"}});
  auto oi = run_sync(v2_send_row(kOpenInterest, f.client.main_client, join_csv({"c"})));
  ASSERT_TRUE(oi.has_value()) << oi.error().display();
  ASSERT_EQ(oi->size(), 1u);
  EXPECT_EQ((*oi)[0].condition_id, "c");

  f.server.script("/v2/user-stats", {{.status = 200, .body = "{}"}});
  auto stats = run_sync(v2_send_row(kUserStats, f.client.main_client, S("0xU")));
  ASSERT_TRUE(stats.has_value()) << stats.error().display();
  EXPECT_FALSE(stats->has_value());

  f.server.script("/v2/holders", {{.status = 200,
                                   .body = R"({"data":[],"pagination":{"limit":5,"offset":0,"has_more":true,)"
                                           R"("next_cursor":"n2"}})"}});
  auto page = run_sync(v2_send_row(kHolders, f.client.main_client, join_csv({"c"}), OptF64(), OptBool(), OptU32(5),
                                   OptText("n1")));
  ASSERT_TRUE(page.has_value()) << page.error().display();
  EXPECT_TRUE(page->data.empty());
  EXPECT_EQ(page->pagination.next_cursor, std::optional<std::string>("n2"));
  EXPECT_EQ(f.server.requests("/v2/holders").back().target, "/v2/holders?condition=c&limit=5&cursor=n1");

  // A required payload that is null is a decoding error, not an empty answer.
  f.server.script("/v2/live-volume", {{.status = 200, .body = kNull}});
  auto live = run_sync(v2_send_row(kLiveVolume, f.client.main_client, join_csv({"e"})));
  ASSERT_FALSE(live.has_value());
  EXPECT_NE(live.error().display().find("Serialization error: "), std::string::npos) << live.error().display();
}

}  // namespace
}  // namespace veltrane::data::v2
