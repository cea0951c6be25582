// The second-generation market routes against the loopback server, once
// through their rows and once through their builders and setters (see
// data_v2_routes_test.cpp).
#include "data_v2_routes_util.hpp"

namespace veltrane::data::v2 {
namespace {

// Supplies the live volume, holders and price history cases to the shared table test, which sends
// each through its row and through its lambda and expects the same target from both. A row takes
// its parameters by position, with empty optionals for those left out, while a lambda adds just
// the pairs it wants, in the order of the target. An empty list of events or conditions leaves its
// pair out, whereas an empty token id still gives token_id= with no value.
INSTANTIATE_TEST_SUITE_P(
    Routes, V2Routes,
    ::testing::Values(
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
                    // The builder writes both conditions as the first pair, condition=c1%2Cc2.
                    CursorRequest r = build_v2_holders_request(c, {"c1", "c2"});
                    r = cursor_set_min_balance(std::move(r), 2.5);
                    // False is a given value and goes out as include_pnl=false; the next case
                    // leaves the pair out with an empty OptBool.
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
                    // The key is passed as text here, so it must be spelled just as the row writes
                    // it; the negative value keeps its sign, start=-5.
                    r = cursor_push_i64(std::move(r), "start", -5);
                    r = cursor_push_i64(std::move(r), "end", 10);
                    // The query carries the short form of the interval, 6h, not the enumerator's
                    // name.
                    r = cursor_set_price_interval(std::move(r), PricesInterval::SIX_HOURS);
                    r = cursor_push_u32(std::move(r), "bucket_seconds", 60);
                    r = cursor_push_i64(std::move(r), "as_of", 7);
                    // A limit of zero is sent as limit=0 and not taken for a missing one, the same
                    // as OptU32(0) in the row.
                    r = cursor_push_u32(std::move(r), "limit", 0);
                    // The empty cursor still gives a closing cursor= pair.
                    r.cursor = "";
                    return v2_get_prices_history(std::move(r));
                  })},
        RouteCase{"prices_history_empty_token", "/v2/prices-history", kPage, "/v2/prices-history?token_id=",
                  row(kPricesHistory, S(""), OptI64(), OptI64(), OptPricesInterval(), OptU32(), OptI64(), OptU32(),
                      OptText()),
                  built([](H c) { return v2_get_prices_history(build_v2_prices_history_request(c, "")); })}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrane::data::v2
