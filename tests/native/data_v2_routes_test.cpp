// Every second-generation trading-data route against the loopback server,
// once through its row and once through its builder and setters: both send
// the same exact request line, the cursor (when given) last. Here the
// service, open interest, resolutions and builder volume routes, each row's
// quota and the rows' typed answers; the other routes are in
// data_v2_routes_<group>_test.cpp.
#include "data_v2_routes_util.hpp"

namespace veltrane::data::v2 {
namespace {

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
