// Every order-book route row through the generic builder: the exact method,
// path, query pairs and body text of one call.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "clob/api/health.hpp"
#include "clob/api/markets.hpp"
#include "clob/client.hpp"
#include "core/route.hpp"

namespace veltrane::clob {
namespace {

// Built on the first call and kept until the program ends, so the returned reference stays valid
// for every case that uses it.
const core::HttpClient& test_client() {
  static const auto client = *build_clob_client(ClobConfig{.base_url = "http://127.0.0.1:9/"});
  return client->client;
}

using Pairs = std::vector<core::QueryPair>;
using Built = std::expected<core::Request, core::CoreError>;

// A row and its arguments, bound: one call of the generic builder.
template <class Row, class... Args>
std::function<Built()> call(const Row& row, Args... args) {
  // The row is captured by reference and must outlive the returned function, which holds for the
  // constants in routes; a temporary row would dangle. The arguments are copied, so strings and id
  // lists made inside a table entry can be used later. The client is fetched only when the
  // function runs, not while the table is being filled.
  return [&row, args...] { return core::build_request(row, test_client(), args...); };
}

// One expected request together with the call that should produce it. The name becomes the suffix
// of the test name, so it must be unique and made of letters and digits only. Entries that leave
// out the body get an empty optional, which demands that the request has no body at all; that
// differs from a body of empty text.
struct RouteCase {
  const char* name;
  std::function<Built()> build;
  core::Method method;
  std::string path;
  Pairs query;
  std::optional<std::string> body;
};

constexpr auto kGet = core::Method::Get;
using S = std::string;
using Ids = std::vector<std::string>;

// Holds no state of its own. The plain TEST cases further down share its name but not this
// fixture; the parameterised ones are registered under the prefix "Rows/".
class ClobRoutes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(ClobRoutes, MethodPathQueryAndBody) {
  const RouteCase& c = GetParam();
  const Built r = c.build();
  // Stops this case on a build error, since the checks below dereference the result.
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->method, c.method);
  EXPECT_EQ(r->path, c.path);
  // Pairs are compared as a list, so their order and any repeats count.
  EXPECT_EQ(r->query, c.query);
  EXPECT_EQ(r->body, c.body);
  EXPECT_TRUE(r->headers.empty());
}

// Query values are expected raw, so " T " keeps its spaces, while a path argument is
// percent-encoded byte by byte: "a/b?c d" gives a%2Fb%3Fc%20d, the two bytes of the accented
// letter give %C3%A9, and a percent sign gives %25. Letters, digits and - . _ ~ pass unchanged. An
// id list repeats its key once per id, keeping order, duplicates and empty ids; an empty list adds
// no pair, which leaves the same request as the plain markets row. Body keys are sorted, and the
// amount stays a string, so "1e3" is not turned into a number.
INSTANTIATE_TEST_SUITE_P(
    Rows, ClobRoutes,
    ::testing::Values(
        RouteCase{"Book", call(routes::kBook, S("T1")), kGet, "/book", {{"token_id", "T1"}}},
        RouteCase{"BookEmptyToken", call(routes::kBook, S("")), kGet, "/book", {{"token_id", ""}}},
        RouteCase{"PricesHistory", call(routes::kPricesHistory, S("T")), kGet, "/prices-history",
                  {{"market", "T"}}},
        RouteCase{"ByTokenIds", call(routes::kMarketsByTokenIds, Ids{"a", "b", "a", ""}), kGet,
                  "/markets",
                  {{"clob_token_ids", "a"}, {"clob_token_ids", "b"}, {"clob_token_ids", "a"},
                   {"clob_token_ids", ""}}},
        RouteCase{"ByNoTokenIdsIsTheList", call(routes::kMarketsByTokenIds, Ids{}), kGet,
                  "/markets", {}},
        RouteCase{"LastTradePrice", call(routes::kLastTradePrice, S("T")), kGet,
                  "/last-trade-price", {{"token_id", "T"}}},
        RouteCase{"PriceSell", call(routes::kPrice, S("T"), Side::Sell), kGet, "/price",
                  {{"token_id", "T"}, {"side", "SELL"}}},
        RouteCase{"PriceBuy", call(routes::kPrice, S(" T "), Side::Buy), kGet, "/price",
                  {{"token_id", " T "}, {"side", "BUY"}}},
        RouteCase{"Spread", call(routes::kSpread, S("T")), kGet, "/spread", {{"token_id", "T"}}},
        RouteCase{"FeeRate", call(routes::kFeeRate, S("T")), kGet, "/fee-rate",
                  {{"token_id", "T"}}},
        RouteCase{"Midpoint", call(routes::kMidpoint, S("T")), kGet, "/midpoint",
                  {{"token_id", "T"}}},
        RouteCase{"NegRisk", call(routes::kNegRisk, S("T")), kGet, "/neg-risk",
                  {{"token_id", "T"}}},
        RouteCase{"TickSize", call(routes::kTickSize, S("T")), kGet, "/tick-size",
                  {{"token_id", "T"}}},
        RouteCase{"Markets", call(routes::kMarkets), kGet, "/markets", {}},
        RouteCase{"Simplified", call(routes::kSimplifiedMarkets), kGet, "/simplified-markets",
                  {}},
        RouteCase{"Sampling", call(routes::kSamplingMarkets), kGet, "/sampling-markets", {}},
        RouteCase{"SamplingSimplified", call(routes::kSamplingSimplifiedMarkets), kGet,
                  "/sampling-simplified-markets", {}},
        RouteCase{"ServerTime", call(routes::kServerTime), kGet, "/time", {}},
        RouteCase{"Market", call(routes::kMarket, S("0xAb-._~9")), kGet, "/markets/0xAb-._~9",
                  {}},
        RouteCase{"MarketEscaped", call(routes::kMarket, S("a/b?c d\xC3\xA9%")), kGet,
                  "/markets/a%2Fb%3Fc%20d%C3%A9%25", {}},
        RouteCase{"MarketEmpty", call(routes::kMarket, S("")), kGet, "/markets/", {}},
        RouteCase{"MarketDotsInsideAreKept", call(routes::kMarket, S("...")), kGet,
                  "/markets/...", {}},
        RouteCase{"CalculatePriceIsAPostWithSortedStringBody",
                  call(routes::kCalculatePrice, S("T\"\\"), Side::Sell, S("1e3")),
                  core::Method::Post, "/calculate-price", {},
                  R"({"amount":"1e3","side":"SELL","token_id":"T\"\\"})"},
        RouteCase{"CalculatePriceBuy", call(routes::kCalculatePrice, S(""), Side::Buy, S("1")),
                  core::Method::Post, "/calculate-price", {},
                  R"({"amount":"1","side":"BUY","token_id":""})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Percent-encoding can't protect these two ids, because the dot is an unreserved character, and
// URL normalisation would resolve "/markets/.." to "/", a different resource. The builder must
// return an error instead. Only the exact segments "." and ".." are refused; the table above shows
// "..." passing through.
TEST(ClobRoutes, DotSegmentsAreRefusedBeforeAnyRequest) {
  for (const char* id : {".", ".."}) {
    auto r = core::build_request(routes::kMarket, test_client(), std::string(id));
    ASSERT_FALSE(r.has_value()) << id;
    // The core error is wrapped in ClobError to get the text a caller sees, which names the
    // offending parameter.
    EXPECT_EQ(ClobError(r.error()).display(),
              R"(Validation error: condition_id must not be "." or "..")");
  }
}

TEST(ClobRoutes, ApiCarriesTheClientAndTheChainId) {
  // Only the base URL is set, so the chain id checked below comes from the defaults.
  const auto client = *build_clob_client(ClobConfig{.base_url = "http://127.0.0.1:9/"});
  const ClobApi api = clob_api(*client);
  EXPECT_EQ(api.chain_id, 137u);
  // The semaphore and rate limiter must match those of the source client, so that calls made
  // through the api count against the same limits rather than fresh ones.
  EXPECT_EQ(api.client.semaphore(), client->client.semaphore());
  EXPECT_EQ(api.client.rate_limiter(), client->client.rate_limiter());
}

// A null reader marks a row that brings no reader of its own. One GET row and one POST row stand
// for that case here.
TEST(ClobRoutes, OnlyTheServerTimeRowHasItsOwnReader) {
  EXPECT_NE(routes::kServerTime.reader, nullptr);
  EXPECT_EQ(routes::kBook.reader, nullptr);
  EXPECT_EQ(routes::kCalculatePrice.reader, nullptr);
}

}  // namespace
}  // namespace veltrane::clob
