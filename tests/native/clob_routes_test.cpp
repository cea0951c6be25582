#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "clob/api/health.hpp"
#include "clob/api/markets.hpp"
#include "json/writer.hpp"

namespace veltrane::clob {
namespace {

const ClobClientValue& test_client() {
  static const auto client = *build_clob_client(ClobConfig{.base_url = "http://127.0.0.1:9/"});
  return *client;
}

using Pairs = std::vector<core::QueryPair>;

struct RouteCase {
  const char* name;
  std::function<ClobRequest(const ClobMarketsApi&)> build;
  std::string path;
  Pairs query;
};

class ClobRoutes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(ClobRoutes, PathAndQuery) {
  const ClobMarketsApi api = clob_markets_api(test_client());
  const ClobRequest r = GetParam().build(api);
  EXPECT_EQ(r.path, GetParam().path);
  EXPECT_EQ(r.query, GetParam().query);
  EXPECT_EQ(r.method, core::Method::Get);
  EXPECT_FALSE(r.body.has_value());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r.auth));
  EXPECT_FALSE(r.signer.has_value());
  EXPECT_EQ(r.chain_id, 137u);
}

INSTANTIATE_TEST_SUITE_P(
    Builders, ClobRoutes,
    ::testing::Values(
        RouteCase{"Book", [](auto& a) { return build_clob_book_request(a, "T1"); }, "/book",
                  {{"token_id", "T1"}}},
        RouteCase{"BookEmptyToken", [](auto& a) { return build_clob_book_request(a, ""); },
                  "/book", {{"token_id", ""}}},
        RouteCase{"PricesHistory",
                  [](auto& a) { return build_clob_prices_history_request(a, "T"); },
                  "/prices-history", {{"market", "T"}}},
        RouteCase{"ByTokenIds",
                  [](auto& a) {
                    return build_clob_markets_by_token_ids_request(a, {"a", "b", "a", ""});
                  },
                  "/markets",
                  {{"clob_token_ids", "a"}, {"clob_token_ids", "b"}, {"clob_token_ids", "a"},
                   {"clob_token_ids", ""}}},
        RouteCase{"ByNoTokenIdsIsTheList",
                  [](auto& a) { return build_clob_markets_by_token_ids_request(a, {}); },
                  "/markets", {}},
        RouteCase{"LastTradePrice",
                  [](auto& a) { return build_clob_last_trade_price_request(a, "T"); },
                  "/last-trade-price", {{"token_id", "T"}}},
        RouteCase{"PriceSell", [](auto& a) { return build_clob_price_request(a, "T", Side::Sell); },
                  "/price", {{"token_id", "T"}, {"side", "SELL"}}},
        RouteCase{"PriceBuy", [](auto& a) { return build_clob_price_request(a, " T ", Side::Buy); },
                  "/price", {{"token_id", " T "}, {"side", "BUY"}}},
        RouteCase{"Spread", [](auto& a) { return build_clob_spread_request(a, "T"); }, "/spread",
                  {{"token_id", "T"}}},
        RouteCase{"FeeRate", [](auto& a) { return build_clob_fee_rate_request(a, "T"); },
                  "/fee-rate", {{"token_id", "T"}}},
        RouteCase{"Midpoint", [](auto& a) { return build_clob_midpoint_request(a, "T"); },
                  "/midpoint", {{"token_id", "T"}}},
        RouteCase{"NegRisk", [](auto& a) { return build_clob_neg_risk_request(a, "T"); },
                  "/neg-risk", {{"token_id", "T"}}},
        RouteCase{"TickSize", [](auto& a) { return build_clob_tick_size_request(a, "T"); },
                  "/tick-size", {{"token_id", "T"}}},
        RouteCase{"Markets", [](auto& a) { return build_clob_markets_request(a); }, "/markets",
                  {}},
        RouteCase{"Simplified", [](auto& a) { return build_clob_simplified_markets_request(a); },
                  "/simplified-markets", {}},
        RouteCase{"Sampling", [](auto& a) { return build_clob_sampling_markets_request(a); },
                  "/sampling-markets", {}},
        RouteCase{"SamplingSimplified",
                  [](auto& a) { return build_clob_sampling_simplified_markets_request(a); },
                  "/sampling-simplified-markets", {}},
        RouteCase{"ServerTime",
                  [](auto&) {
                    return build_clob_server_time_request(clob_health_api(test_client()));
                  },
                  "/time", {}},
        RouteCase{"Market",
                  [](auto& a) { return *build_clob_market_request(a, "0xAb-._~9"); },
                  "/markets/0xAb-._~9", {}},
        RouteCase{"MarketEscaped",
                  [](auto& a) { return *build_clob_market_request(a, "a/b?c d\xC3\xA9%"); },
                  "/markets/a%2Fb%3Fc%20d%C3%A9%25", {}},
        RouteCase{"MarketEmpty", [](auto& a) { return *build_clob_market_request(a, ""); },
                  "/markets/", {}},
        RouteCase{"MarketDotsInsideAreKept",
                  [](auto& a) { return *build_clob_market_request(a, "..."); }, "/markets/...",
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClobRoutes, DotSegmentsAreRefusedBeforeAnyRequest) {
  const ClobMarketsApi api = clob_markets_api(test_client());
  for (const char* id : {".", ".."}) {
    auto r = build_clob_market_request(api, id);
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_EQ(r.error().display(), R"(Validation error: condition_id must not be "." or "..")");
  }
}

TEST(ClobRoutes, CalculatePriceIsAPostWithSortedStringBody) {
  const ClobMarketsApi api = clob_markets_api(test_client());
  const ClobRequest r = build_clob_calculate_price_request(api, "T\"\\", Side::Sell, "1e3");
  EXPECT_EQ(r.path, "/calculate-price");
  EXPECT_EQ(r.method, core::Method::Post);
  EXPECT_TRUE(r.query.empty());
  ASSERT_TRUE(r.body.has_value());
  EXPECT_EQ(json::to_compact(*r.body), R"({"amount":"1e3","side":"SELL","token_id":"T\"\\"})");
}

}  // namespace
}  // namespace veltrane::clob
