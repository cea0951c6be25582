// The query side of the first-generation trading-data routes: the builders,
// each setter's wire key and value text, and the list setters.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "data/client.hpp"
#include "data/query.hpp"

namespace veltrane::data {
namespace {

using Pairs = std::vector<core::QueryPair>;

// The client is built once, on the first call, and lives until the program ends, so each test gets
// a reference to the same object. The builder test relies on this when it compares a request's
// semaphore and rate limiter with those of a second call.
const core::HttpClient& test_client() {
  static const DataClient client = [] {
    DataClientConfig c = data_client_default_config();
    // No test here sends a request, so nothing has to listen at this loopback address.
    c.base_url = "http://127.0.0.1:9/";
    return *build_data_client(std::move(c));
  }();
  return client.main_client;
}

core::Request blank() { return core::Request(test_client(), "/x"); }

// ---- builders --------------------------------------------------------------------------

struct BuilderCase {
  const char* name;
  // A plain function pointer, so a row can only hold a builder that takes one string. The holders
  // builder takes a list of markets instead and has its own test below.
  core::Request (*build)(const core::HttpClient&, std::string);
  const char* path;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BuilderCase. Without it a failing case would be printed as the raw bytes of the struct instead
// of its name.
std::ostream& operator<<(std::ostream& os, const BuilderCase& c) { return os << c.name; }

class DataBuilders : public ::testing::TestWithParam<BuilderCase> {};

// The request's client has to report the same semaphore and rate limiter as the client passed in,
// so requests built from one client stay under common limits.
TEST_P(DataBuilders, StartWithTheAddressAsGivenOnACopyOfTheClient) {
  const core::Request r = GetParam().build(test_client(), " 0xAbCdEf ");
  EXPECT_EQ(r.path, GetParam().path);
  EXPECT_EQ(r.method, core::Method::Get);
  // The spaces and the mixed case are deliberate input: a builder that trimmed or lowercased the
  // address would fail here.
  EXPECT_EQ(r.query, (Pairs{{"user", " 0xAbCdEf "}}));
  EXPECT_EQ(r.client.semaphore(), test_client().semaphore());
  EXPECT_EQ(r.client.rate_limiter(), test_client().rate_limiter());
  // An empty address still gives a "user" pair with an empty value. The holders builder differs:
  // an empty list gives no pair at all.
  EXPECT_EQ(GetParam().build(test_client(), "").query, (Pairs{{"user", ""}}));
}

// The last argument turns each row's name into the end of the test name, such as
// Routes/DataBuilders.<test>/closed_positions. GoogleTest needs these names to be unique and made
// of letters, digits and underscores, which is why the path, with its slash and hyphen, can't
// serve.
INSTANTIATE_TEST_SUITE_P(
    Routes, DataBuilders,
    ::testing::Values(BuilderCase{"positions", &build_data_positions_request, "/positions"},
                      BuilderCase{"value", &build_data_value_request, "/value"},
                      BuilderCase{"closed_positions", &build_data_closed_positions_request,
                                  "/closed-positions"},
                      BuilderCase{"user_trades", &build_data_user_trades_request, "/trades"},
                      BuilderCase{"activity", &build_data_activity_request, "/activity"}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST may reuse the name DataBuilders because the parameterized tests are registered
// under the prefixed suite Routes/DataBuilders, so the two kinds never share a suite.
TEST(DataBuilders, HoldersJoinTheMarketsOrSendNoPair) {
  const core::Request r = build_data_holders_request(test_client(), {"a", "", "b", "a"});
  EXPECT_EQ(r.path, "/holders");
  // Four markets become one pair, not four. The empty entry stays as the gap between two commas,
  // and the repeated "a" is kept in its place.
  EXPECT_EQ(r.query, (Pairs{{"market", "a,,b,a"}}));

  core::Request none = build_data_holders_request(test_client(), {});
  EXPECT_EQ(none.path, "/holders");
  EXPECT_TRUE(none.query.empty());
  // With no pair from the builder, the next one pushed has to become the first and only pair, with
  // no empty "market" left before it.
  none = core::request_push_u32(std::move(none), "limit", 5);
  EXPECT_EQ(none.query, (Pairs{{"limit", "5"}}));
}

// ---- setters ---------------------------------------------------------------------------

struct SetterCase {
  const char* name;
  // Takes the request by value and returns the changed one, so a row can chain several setters by
  // moving the request through them.
  std::function<core::Request(core::Request)> set;
  Pairs pairs;  // what the setter appends after the pairs already there
};

std::ostream& operator<<(std::ostream& os, const SetterCase& c) { return os << c.name; }

class DataSetters : public ::testing::TestWithParam<SetterCase> {};

// The activity builder supplies a first pair, "user", so a setter that replaced the query or put
// its pair in front would fail. The path check shows that setters leave the route alone.
TEST_P(DataSetters, AppendTheirPairAfterThoseAlreadyThere) {
  const SetterCase& c = GetParam();
  const core::Request r = c.set(build_data_activity_request(test_client(), "0xA"));
  Pairs expected{{"user", "0xA"}};
  // For a row with no pairs this adds nothing, so the test then demands that the setter left the
  // query exactly as it was.
  expected.insert(expected.end(), c.pairs.begin(), c.pairs.end());
  EXPECT_EQ(r.query, expected);
  EXPECT_EQ(r.path, "/activity");
}

using R = core::Request;
// Used negated in the table, where the expected text is "-inf". Non-finite amounts are written as
// words, NaN as "NaN", and still produce a pair.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Amounts are expected in plain decimal, never with an exponent: 1.5e-7 gives 0.00000015. Large
// values show the shortest digits that identify the double, padded with zeros. Doubles near 2^60
// are 256 apart, so 0x1p60 + 1 is still 1152921504606846976 and is written 1152921504606847000.
// The largest double has 17 such digits and 292 zeros, 309 in all. Negative zero keeps its sign.
INSTANTIATE_TEST_SUITE_P(
    Keys, DataSetters,
    ::testing::Values(
        SetterCase{"side_buy", [](R r) { return data_set_side(std::move(r), Side::BUY); }, {{"side", "BUY"}}},
        SetterCase{"side_sell", [](R r) { return data_set_side(std::move(r), Side::SELL); }, {{"side", "SELL"}}},
        SetterCase{"side_catch_all", [](R r) { return data_set_side(std::move(r), Side::UNKNOWN); },
                   {{"side", "UNKNOWN"}}},
        SetterCase{"taker_only_true", [](R r) { return data_set_taker_only(std::move(r), true); },
                   {{"takerOnly", "true"}}},
        SetterCase{"taker_only_false", [](R r) { return data_set_taker_only(std::move(r), false); },
                   {{"takerOnly", "false"}}},
        SetterCase{"filter_type_cash", [](R r) { return data_set_filter_type(std::move(r), FilterType::CASH); },
                   {{"filterType", "CASH"}}},
        SetterCase{"filter_type_tokens",
                   [](R r) { return data_set_filter_type(std::move(r), FilterType::TOKENS); },
                   {{"filterType", "TOKENS"}}},
        SetterCase{"filter_amount_integral", [](R r) { return data_set_filter_amount(std::move(r), 1e6); },
                   {{"filterAmount", "1000000"}}},
        SetterCase{"filter_amount_small", [](R r) { return data_set_filter_amount(std::move(r), 0.000001); },
                   {{"filterAmount", "0.000001"}}},
        SetterCase{"filter_amount_fraction", [](R r) { return data_set_filter_amount(std::move(r), 12.345); },
                   {{"filterAmount", "12.345"}}},
        SetterCase{"filter_amount_negative_zero",
                   [](R r) { return data_set_filter_amount(std::move(r), -0.0); }, {{"filterAmount", "-0"}}},
        SetterCase{"filter_amount_infinite", [](R r) { return data_set_filter_amount(std::move(r), -kInf); },
                   {{"filterAmount", "-inf"}}},
        SetterCase{"size_threshold_huge", [](R r) { return data_set_size_threshold(std::move(r), 1e21); },
                   {{"sizeThreshold", "1000000000000000000000"}}},
        SetterCase{"size_threshold_large_whole", [](R r) { return data_set_size_threshold(std::move(r), 0x1p60 + 1); },
                   {{"sizeThreshold", "1152921504606847000"}}},
        SetterCase{"filter_amount_largest",
                   [](R r) { return data_set_filter_amount(std::move(r), std::numeric_limits<double>::max()); },
                   {{"filterAmount", "17976931348623157" + std::string(292, '0')}}},
        SetterCase{"size_threshold_tiny", [](R r) { return data_set_size_threshold(std::move(r), 1.5e-7); },
                   {{"sizeThreshold", "0.00000015"}}},
        SetterCase{"size_threshold_nan", [](R r) { return data_set_size_threshold(std::move(r), std::nan("")); },
                   {{"sizeThreshold", "NaN"}}},
        SetterCase{"positions_sort_by",
                   [](R r) { return data_set_positions_sort_by(std::move(r), PositionSortField::PERCENT_PNL); },
                   {{"sortBy", "PERCENT_PNL"}}},
        SetterCase{"positions_sort_by_avg_price",
                   [](R r) { return data_set_positions_sort_by(std::move(r), PositionSortField::AVG_PRICE); },
                   {{"sortBy", "AVG_PRICE"}}},
        SetterCase{"closed_positions_sort_by",
                   [](R r) {
                     // The three sort setters take different enumerations but write the same
                     // "sortBy" key.
                     return data_set_closed_positions_sort_by(std::move(r), ClosedPositionSortField::REALIZED_PNL);
                   },
                   {{"sortBy", "REALIZED_PNL"}}},
        SetterCase{"activity_sort_by",
                   [](R r) { return data_set_activity_sort_by(std::move(r), ActivitySortField::CASH); },
                   {{"sortBy", "CASH"}}},
        SetterCase{"sort_direction_then_sort_by",
                   [](R r) {
                     // Pairs follow the order of the calls, not a fixed order of keys; the next
                     // row makes the same two calls the other way round.
                     r = data_set_sort_direction(std::move(r), SortDirection::DESC);
                     return data_set_activity_sort_by(std::move(r), ActivitySortField::TIMESTAMP);
                   },
                   {{"sortDirection", "DESC"}, {"sortBy", "TIMESTAMP"}}},
        SetterCase{"sort_by_then_sort_direction",
                   [](R r) {
                     r = data_set_activity_sort_by(std::move(r), ActivitySortField::TIMESTAMP);
                     return data_set_sort_direction(std::move(r), SortDirection::ASC);
                   },
                   {{"sortBy", "TIMESTAMP"}, {"sortDirection", "ASC"}}},
        SetterCase{"time_period",
                   [](R r) { return data_set_time_period(std::move(r), LeaderboardTimePeriod::MONTH); },
                   {{"timePeriod", "MONTH"}}},
        SetterCase{"v2_time_period", [](R r) { return v2_set_time_period(std::move(r), v2::TimePeriod::MONTH); },
                   {{"time_period", "month"}}},
        SetterCase{"category", [](R r) { return data_set_category(std::move(r), LeaderboardCategory::ESPORTS); },
                   {{"category", "ESPORTS"}}},
        SetterCase{"order_by", [](R r) { return data_set_order_by(std::move(r), LeaderboardOrderBy::VOL); },
                   {{"orderBy", "VOL"}}},
        SetterCase{"push_bool_twice",
                   [](R r) {
                     // Pushing a key again adds a second pair and leaves the first, so both "true"
                     // and "false" remain, in call order.
                     r = core::request_push_bool(std::move(r), "closed", true);
                     return core::request_push_bool(std::move(r), "closed", false);
                   },
                   {{"closed", "true"}, {"closed", "false"}}},
        // Lists: one joined pair, none for an empty list.
        SetterCase{"markets", [](R r) { return data_set_markets(std::move(r), {"a", "", "b", " c ", "a"}); },
                   {{"market", "a,,b, c ,a"}}},
        SetterCase{"markets_one_empty_text", [](R r) { return data_set_markets(std::move(r), {""}); },
                   {{"market", ""}}},
        SetterCase{"markets_comma_not_escaped", [](R r) { return data_set_markets(std::move(r), {"x,y", "z"}); },
                   {{"market", "x,y,z"}}},
        SetterCase{"markets_empty", [](R r) { return data_set_markets(std::move(r), {}); }, {}},
        SetterCase{"event_ids", [](R r) { return data_set_event_ids(std::move(r), {"1", "2"}); },
                   {{"eventId", "1,2"}}},
        SetterCase{"event_ids_empty", [](R r) { return data_set_event_ids(std::move(r), {}); }, {}},
        SetterCase{"activity_types",
                   [](R r) {
                     // Repeated types are kept: TRADE appears twice in the joined text.
                     return data_set_activity_types(
                         std::move(r), {ActivityType::TRADE, ActivityType::REDEEM, ActivityType::TRADE});
                   },
                   {{"type", "TRADE,REDEEM,TRADE"}}},
        SetterCase{"activity_types_skip_the_catch_all",
                   [](R r) {
                     // UNKNOWN is dropped without leaving a gap, so the commas must depend on what
                     // has been written, not on the index: the four entries give
                     // "YIELD,TAKER_REBATE" with no leading or double comma. A list of UNKNOWN
                     // alone gives no pair, like an empty list. The side setter, by contrast, does
                     // send "UNKNOWN".
                     return data_set_activity_types(
                         std::move(r), {ActivityType::UNKNOWN, ActivityType::YIELD, ActivityType::UNKNOWN,
                                        ActivityType::TAKER_REBATE});
                   },
                   {{"type", "YIELD,TAKER_REBATE"}}},
        SetterCase{"activity_types_catch_all_only",
                   [](R r) { return data_set_activity_types(std::move(r), {ActivityType::UNKNOWN}); }, {}},
        SetterCase{"activity_types_empty", [](R r) { return data_set_activity_types(std::move(r), {}); }, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- enumeration texts -------------------------------------------------------------------

template <class E>
std::vector<std::string> texts(std::string_view (*text)(E) noexcept, int count) {
  std::vector<std::string> out;
  // Casting 0 to count - 1 works only while the enumerators run from zero without gaps. The count
  // is given by hand, so an enumerator added at the end goes unchecked until the count and the
  // expected list both grow.
  for (int i = 0; i < count; ++i) out.emplace_back(text(static_cast<E>(i)));
  return out;
}
using Texts = std::vector<std::string>;

// Position matters here: reordering enumerators, or inserting one in the middle, shifts the texts
// and fails the comparison.
TEST(DataQueryTexts, EveryValueInDeclarationOrder) {
  EXPECT_EQ(texts(&filter_type_text, 2), (Texts{"CASH", "TOKENS"}));
  EXPECT_EQ(texts(&sort_direction_text, 2), (Texts{"ASC", "DESC"}));
  EXPECT_EQ(texts(&time_period_text, 4), (Texts{"DAY", "WEEK", "MONTH", "ALL"}));
  EXPECT_EQ(texts(&category_text, 11),
            (Texts{"OVERALL", "POLITICS", "SPORTS", "ESPORTS", "CRYPTO", "CULTURE", "MENTIONS",
                   "WEATHER", "ECONOMICS", "TECH", "FINANCE"}));
  EXPECT_EQ(texts(&order_by_text, 2), (Texts{"PNL", "VOL"}));
  EXPECT_EQ(texts(&position_sort_text, 9),
            (Texts{"CURRENT", "INITIAL", "TOKENS", "CASH_PNL", "PERCENT_PNL", "TITLE", "RESOLVING",
                   "PRICE", "AVG_PRICE"}));
  // The numbering is separate from that of the position sort fields: TITLE is 1 here but 5 there,
  // so a value must not be cast from one enumeration to the other.
  EXPECT_EQ(texts(&closed_position_sort_text, 5),
            (Texts{"REALIZED_PNL", "TITLE", "PRICE", "AVG_PRICE", "TIMESTAMP"}));
  EXPECT_EQ(texts(&activity_sort_text, 3), (Texts{"TIMESTAMP", "TOKENS", "CASH"}));
  // The v2 texts are lowercase, and their setter writes "time_period" where the older one writes
  // "timePeriod", so the two are not interchangeable.
  EXPECT_EQ(texts(&v2_time_period_text, 4), (Texts{"day", "week", "month", "all"}));
}

TEST(DataQueryTexts, ActivityTypeNamesAndNoneForTheCatchAll) {
  const Texts names{"TRADE",      "SPLIT", "MERGE",        "REDEEM",          "REWARD",
                    "CONVERSION", "DEPOSIT", "WITHDRAWAL", "YIELD",           "MAKER_REBATE",
                    "REFERRAL_REWARD", "TAKER_REBATE"};
  // The index doubles as the enumerator's value, so the names must stay in declaration order, from
  // TRADE at 0 to TAKER_REBATE at 11.
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Starting from "x" shows that the writer appends to the string: for TRADE the result has to
    // be "xTRADE". A writer that overwrote its output would fail.
    std::string out = "x";
    EXPECT_TRUE(write_activity_type_text(static_cast<ActivityType>(i), out));
    EXPECT_EQ(out, "x" + names[i]);
  }
  std::string out = "x";
  // The catch-all is reported by the return value alone, and the string must come back untouched,
  // so a caller can go on using what it already holds.
  EXPECT_FALSE(write_activity_type_text(ActivityType::UNKNOWN, out));
  EXPECT_EQ(out, "x");
}

}  // namespace
}  // namespace veltrane::data
