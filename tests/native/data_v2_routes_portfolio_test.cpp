// The second-generation wallet routes other than positions (value, PnL,
// approvals, stats, volume) against the loopback server, once through their
// rows and once through their builders and setters (see
// data_v2_routes_test.cpp).
#include "data_v2_routes_util.hpp"

namespace veltrane::data::v2 {
namespace {

// Supplies the cases for a wallet's value, profit series, approvals, stats and volume to the
// shared table test. The scripted answers are envelopes around one payload and not pages, so the
// lambdas work on a plain core::Request and have no cursor to set. The bodies hold a record with
// its fields at their defaults, except for the stats, whose payload may be null. Each builder
// writes the user first, and further pairs follow in the order they are added.
INSTANTIATE_TEST_SUITE_P(
    Routes, V2Routes,
    ::testing::Values(
        // ---- wallet ----
        RouteCase{"value", "/v2/value", record<PortfolioValue>(), "/v2/value?user=0xU&condition=c1%2Cc2",
                  row(kValue, S("0xU"), join_csv({"c1", "c2"})), built([](H c) {
                    // The joined list is dereferenced, so it has to hold text: c1 and c2 do, and
                    // go out as c1%2Cc2. In the next case a list of one empty id gives the row no
                    // condition pair, so that lambda pushes none.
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
                    // The interval must be set before the fidelity, since the target has
                    // interval=12h ahead of fidelity=18h.
                    core::Request r = v2_set_pnl_interval(build_v2_user_pnl_request(c, "0xU"), PnlInterval::TWELVE_HOURS);
                    return v2_get_user_pnl(v2_set_pnl_fidelity(std::move(r), PnlFidelity::EIGHTEEN_HOURS));
                  })},
        RouteCase{"user_pnl_fidelity_only", "/v2/user-pnl", record<UserPnlSeries>(), "/v2/user-pnl?user=0xU&fidelity=1h",
                  row(kUserPnl, S("0xU"), OptPnlInterval(), OptPnlFidelity(PnlFidelity::ONE_HOUR)), built([](H c) {
                    // The fidelity does not depend on an interval: with none set, the pair follows
                    // the user directly.
                    return v2_get_user_pnl(v2_set_pnl_fidelity(build_v2_user_pnl_request(c, "0xU"), PnlFidelity::ONE_HOUR));
                  })},
        RouteCase{"approvals", "/v2/approvals", record<Approvals>(), "/v2/approvals?user=0xU", row(kApprovals, S("0xU")),
                  built([](H c) { return v2_get_approvals(build_v2_approvals_request(c, "0xU")); })},
        RouteCase{"user_stats", "/v2/user-stats", kNull, "/v2/user-stats?user=0xU", row(kUserStats, S("0xU")),
                  built([](H c) { return v2_get_user_stats(build_v2_user_stats_request(c, "0xU")); })},
        RouteCase{"user_volume_end_only", "/v2/user-volume", record<UserVolume>(), "/v2/user-volume?user=0xU&end=-3",
                  row(kUserVolume, S("0xU"), OptI64(), OptI64(-3)), built([](H c) {
                    // An end without a start is sent alone, and its negative value is kept as
                    // end=-3.
                    return v2_get_user_volume(core::request_push_i64(build_v2_user_volume_request(c, "0xU"), "end", -3));
                  })},
        RouteCase{"user_volume_both", "/v2/user-volume", record<UserVolume>(),
                  "/v2/user-volume?user=0xU&start=100&end=200", row(kUserVolume, S("0xU"), OptI64(100), OptI64(200)),
                  built([](H c) {
                    // Start is pushed before end to match the row, where two OptI64 arguments in a
                    // row are told apart by position alone.
                    core::Request r = core::request_push_i64(build_v2_user_volume_request(c, "0xU"), "start", 100);
                    return v2_get_user_volume(core::request_push_i64(std::move(r), "end", 200));
                  })}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrane::data::v2
