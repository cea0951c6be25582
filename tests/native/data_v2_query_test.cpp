// The query side of the second-generation trading-data routes: join_csv, the
// builders and selectors, every setter's key and value text, and the wire
// texts of the enumerations.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "data/client.hpp"
#include "data/v2/query.hpp"

namespace veltrane::data::v2 {
namespace {

using Pairs = std::vector<core::QueryPair>;
using Texts = std::vector<std::string>;

// The client is built once, on first use, and lives until the program ends, so the returned
// reference stays valid in every test. Handing out the same object also matters for the builder
// tests, which compare a request's semaphore and rate limiter with those of this client; a new
// client per call would give them nothing fixed to compare with.
const core::HttpClient& test_client() {
  static const DataClient client = [] {
    DataClientConfig c = data_client_default_config();
    // The address is on the local machine, and the tests here look at requests without sending
    // them.
    c.base_url = "http://127.0.0.1:9/";
    return *build_data_client(std::move(c));
  }();
  return client.main_client;
}

// ---- join_csv ----------------------------------------------------------------------

struct JoinCase {
  const char* name;
  Texts texts;
  // No value means that there is nothing to send. The setters further down show the effect: for
  // such a list they append no pair at all.
  std::optional<std::string> joined;
};

// GoogleTest prints the parameter of a failing case through this operator. The name is enough to
// find the entry in the table.
std::ostream& operator<<(std::ostream& os, const JoinCase& c) { return os << c.name; }

class JoinCsv : public ::testing::TestWithParam<JoinCase> {};

// What decides is the joined text, not the number of elements. An empty list and a list with one
// empty text both join to "" and give none, while two empty texts join to "," and are kept.
TEST_P(JoinCsv, JoinsWithCommasAndGivesNoneForAnEmptyText) {
  EXPECT_EQ(join_csv(GetParam().texts), GetParam().joined);
}

// Elements are neither trimmed, escaped nor made unique. A comma inside an element is therefore
// indistinguishable afterwards: {"a", "b,c", "d"} and {"a", "b", "c", "d"} both give "a,b,c,d". An
// empty element in the middle leaves two commas in a row, as in "a,,a".
INSTANTIATE_TEST_SUITE_P(
    Cases, JoinCsv,
    ::testing::Values(JoinCase{"empty_list", {}, std::nullopt},
                      JoinCase{"one_empty_text", {""}, std::nullopt},
                      JoinCase{"two_empty_texts", {"", ""}, ","},
                      JoinCase{"one_text_unchanged", {" a b "}, " a b "},
                      JoinCase{"comma_inside_an_element", {"a", "b,c", "d"}, "a,b,c,d"},
                      JoinCase{"four_texts", {"a", "b", "c", "d"}, "a,b,c,d"},
                      JoinCase{"empty_middle_and_duplicates", {"a", "", "a"}, "a,,a"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- builders ----------------------------------------------------------------------

struct BuilderCase {
  const char* name;
  // The builder is held as a function, so it runs inside the test and not while the cases are
  // being registered. The shared client is then also first made when a test needs it.
  std::function<CursorRequest()> build;  // envelope builders wrapped without a cursor
  const char* path;
  // The comparison is ordered, so a builder that sends the right pairs in another order fails.
  Pairs pairs;
};

// The member build has no readable form of its own, so the name stands for the whole case.
std::ostream& operator<<(std::ostream& os, const BuilderCase& c) { return os << c.name; }

class V2Builders : public ::testing::TestWithParam<BuilderCase> {};

// A fresh request holds nothing beyond its path and required pairs: it is a GET without body,
// headers or cursor. Whatever a builder adds later has to show up in one of these checks.
TEST_P(V2Builders, MakeThePathAndTheRequiredPairsOnACopyOfTheClient) {
  const BuilderCase& c = GetParam();
  const CursorRequest r = c.build();
  EXPECT_EQ(r.request.path, c.path);
  EXPECT_EQ(r.request.method, core::Method::Get);
  EXPECT_EQ(r.request.query, c.pairs);
  EXPECT_FALSE(r.cursor.has_value());
  EXPECT_FALSE(r.request.body.has_value());
  EXPECT_TRUE(r.request.headers.empty());
  // The copy shares the root client's permits and quotas.
  EXPECT_EQ(r.request.client.semaphore(), test_client().semaphore());
  EXPECT_EQ(r.request.client.rate_limiter(), test_client().rate_limiter());
}

// Some builders return a plain core request and others a CursorRequest. Wrapping the plain ones
// lets a single table and a single test body cover both; the missing cursor it fills in is what
// the test expects of the rest.
CursorRequest wrap(core::Request r) { return CursorRequest{std::move(r), std::nullopt}; }

using PS = PositionsSelector;
using RS = ResolutionsSelector;

// A single value is sent exactly as given, so " 0xAb " keeps its spaces and an empty user or token
// still makes a pair. A list goes through joining, so a list that joins to an empty text leaves
// the pair out: holders without conditions has no query at all. Event ids holding one empty text
// behave the same way, while an empty single condition keeps its pair.
INSTANTIATE_TEST_SUITE_P(
    Routes, V2Builders,
    ::testing::Values(
        BuilderCase{"activity", [] { return build_v2_activity_request(test_client(), " 0xAb "); },
                    "/v2/activity", {{"user", " 0xAb "}}},
        BuilderCase{"combo_activity", [] { return build_v2_combo_activity_request(test_client(), "0xA"); },
                    "/v2/activity/combos", {{"user", "0xA"}}},
        BuilderCase{"combo_positions", [] { return build_v2_combo_positions_request(test_client(), ""); },
                    "/v2/positions/combos", {{"user", ""}}},
        BuilderCase{"prices_history", [] { return build_v2_prices_history_request(test_client(), "123"); },
                    "/v2/prices-history", {{"token_id", "123"}}},
        BuilderCase{"prices_history_empty_token",
                    [] { return build_v2_prices_history_request(test_client(), ""); }, "/v2/prices-history",
                    {{"token_id", ""}}},
        BuilderCase{"holders", [] { return build_v2_holders_request(test_client(), {"c1", "c2"}); },
                    "/v2/holders", {{"condition", "c1,c2"}}},
        BuilderCase{"holders_empty", [] { return build_v2_holders_request(test_client(), {}); },
                    "/v2/holders", {}},
        BuilderCase{"positions_user",
                    [] { return build_v2_positions_request(test_client(), PS{PS::User{"0xU"}}); },
                    "/v2/positions", {{"user", "0xU"}}},
        BuilderCase{"positions_condition",
                    [] { return build_v2_positions_request(test_client(), PS{PS::Condition{"c1"}}); },
                    "/v2/positions", {{"condition", "c1"}}},
        // The one id is sent as it is, not joined: an empty id keeps its pair.
        BuilderCase{"positions_condition_empty",
                    [] { return build_v2_positions_request(test_client(), PS{PS::Condition{""}}); },
                    "/v2/positions", {{"condition", ""}}},
        BuilderCase{"positions_user_and_conditions",
                    [] {
                      // Both parts of this selector go into one query, the user first and the
                      // joined conditions after it. With an empty list the user pair stands alone,
                      // as the next case shows.
                      return build_v2_positions_request(test_client(),
                                                        PS{PS::UserAndConditions{"0xU", {"c1", "c2"}}});
                    },
                    "/v2/positions", {{"user", "0xU"}, {"condition", "c1,c2"}}},
        BuilderCase{"positions_user_and_no_conditions",
                    [] { return build_v2_positions_request(test_client(), PS{PS::UserAndConditions{"0xU", {}}}); },
                    "/v2/positions", {{"user", "0xU"}}},
        BuilderCase{"value", [] { return wrap(build_v2_value_request(test_client(), "0xU")); }, "/v2/value",
                    {{"user", "0xU"}}},
        BuilderCase{"user_pnl", [] { return wrap(build_v2_user_pnl_request(test_client(), "0xU")); },
                    "/v2/user-pnl", {{"user", "0xU"}}},
        BuilderCase{"user_stats", [] { return wrap(build_v2_user_stats_request(test_client(), "0xU")); },
                    "/v2/user-stats", {{"user", "0xU"}}},
        BuilderCase{"user_volume", [] { return wrap(build_v2_user_volume_request(test_client(), "0xU")); },
                    "/v2/user-volume", {{"user", "0xU"}}},
        BuilderCase{"approvals", [] { return wrap(build_v2_approvals_request(test_client(), "0xU")); },
                    "/v2/approvals", {{"user", "0xU"}}},
        BuilderCase{"leaderboard_user",
                    [] { return wrap(build_v2_leaderboard_user_request(test_client(), "0xU")); },
                    "/v2/leaderboard", {{"user", "0xU"}}},
        BuilderCase{"live_volume", [] { return wrap(build_v2_live_volume_request(test_client(), {"a", "b"})); },
                    "/v2/live-volume", {{"event_id", "a,b"}}},
        BuilderCase{"live_volume_empty", [] { return wrap(build_v2_live_volume_request(test_client(), {})); },
                    "/v2/live-volume", {}},
        BuilderCase{"resolutions_question_id",
                    [] { return wrap(build_v2_resolutions_request(test_client(), RS{RS::QuestionId{"q"}})); },
                    "/v2/resolutions", {{"question_id", "q"}}},
        BuilderCase{"resolutions_conditions",
                    [] {
                      // The braces are nested because the outer pair makes the alternative and the
                      // inner one its list. The empty case below needs the same two levels to mean
                      // an empty list.
                      return wrap(build_v2_resolutions_request(test_client(), RS{RS::Conditions{{"c1", "c2"}}}));
                    },
                    "/v2/resolutions", {{"condition", "c1,c2"}}},
        BuilderCase{"resolutions_conditions_empty",
                    [] { return wrap(build_v2_resolutions_request(test_client(), RS{RS::Conditions{{}}})); },
                    "/v2/resolutions", {}},
        BuilderCase{"resolutions_event_ids",
                    [] { return wrap(build_v2_resolutions_request(test_client(), RS{RS::EventIds{{"e1"}}})); },
                    "/v2/resolutions", {{"event_id", "e1"}}},
        BuilderCase{"resolutions_event_ids_one_empty",
                    [] { return wrap(build_v2_resolutions_request(test_client(), RS{RS::EventIds{{""}}})); },
                    "/v2/resolutions", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- selectors as row arguments --------------------------------------------------------

TEST(V2Selectors, GiveThePairValuesTheBuildersSend) {
  using O = std::optional<std::string>;
  // Each row pairs a selector with the values expected for its two possible keys, where no value
  // stands for a pair that is not sent.
  struct P {
    PositionsSelector selector;
    O user, condition;
  };
  // The same empty text is treated in two ways. As the one condition it gives a value that is
  // empty; inside the list of the combined selector it joins to an empty text and gives no value.
  // Code that takes a missing value to mean an empty one would mix these up.
  for (const P& c : std::vector<P>{
           {PS{PS::User{"u"}}, O("u"), std::nullopt},
           {PS{PS::Condition{""}}, std::nullopt, O("")},
           {PS{PS::UserAndConditions{"u", {}}}, O("u"), std::nullopt},
           {PS{PS::UserAndConditions{"u", {""}}}, O("u"), std::nullopt},
           {PS{PS::UserAndConditions{"u", {"a", "b"}}}, O("u"), O("a,b")},
       }) {
    // The selector is turned into values here without making a request. The results have to agree
    // with the pairs the route cases expect, such as "c1,c2" joined into one text, or the two
    // could describe the same selection differently.
    const PositionsSelectorArgs args = positions_selector_args(c.selector);
    EXPECT_EQ(args.user, c.user);
    EXPECT_EQ(args.condition, c.condition);
  }
  struct R {
    ResolutionsSelector selector;
    O question_id, condition, event_id;
  };
  // An alternative fills just its own value and leaves the other two without one. An empty
  // question id is kept as an empty text, an empty condition list gives nothing, and two empty
  // event ids give ",".
  for (const R& c : std::vector<R>{
           {RS{RS::QuestionId{""}}, O(""), std::nullopt, std::nullopt},
           {RS{RS::Conditions{{"a", "b"}}}, std::nullopt, O("a,b"), std::nullopt},
           {RS{RS::Conditions{{}}}, std::nullopt, std::nullopt, std::nullopt},
           {RS{RS::EventIds{{"", ""}}}, std::nullopt, std::nullopt, O(",")},
       }) {
    const ResolutionsSelectorArgs args = resolutions_selector_args(c.selector);
    EXPECT_EQ(args.question_id, c.question_id);
    EXPECT_EQ(args.condition, c.condition);
    EXPECT_EQ(args.event_id, c.event_id);
  }
}

// ---- setters of a CursorRequest ------------------------------------------------------------

struct CursorSetterCase {
  const char* name;
  // The setter takes the request by value and returns it, so a case moves its argument in and
  // works on the result.
  std::function<CursorRequest(CursorRequest)> set;
  Pairs pairs;  // what the setter appends after the pairs already there
};

std::ostream& operator<<(std::ostream& os, const CursorSetterCase& c) { return os << c.name; }

class V2CursorSetters : public ::testing::TestWithParam<CursorSetterCase> {};

TEST_P(V2CursorSetters, AppendTheirPairAndLeaveTheCursor) {
  const CursorSetterCase& c = GetParam();
  // Each case runs twice, without a cursor and with the cursor "k". A setter that dropped the
  // cursor would pass the first round, and one that invented a cursor would pass the second.
  for (const std::optional<std::string>& cursor : {std::optional<std::string>(), std::optional<std::string>("k")}) {
    // The request is built anew in each round because the setter consumes it.
    CursorRequest in = build_v2_activity_request(test_client(), "0xA");
    in.cursor = cursor;
    const CursorRequest r = c.set(std::move(in));
    // The builder has already put the user pair in place. Starting the expected list with it shows
    // that a setter neither removes nor moves what was there, and a case with no pairs of its own
    // expects the query to be unchanged.
    Pairs expected{{"user", "0xA"}};
    expected.insert(expected.end(), c.pairs.begin(), c.pairs.end());
    EXPECT_EQ(r.request.query, expected);
    EXPECT_EQ(r.request.path, "/v2/activity");
    EXPECT_EQ(r.cursor, cursor);
  }
}

using C = CursorRequest;
// These are the edges of the value texts: a float that is not finite is sent as a word, and the
// integer limits must come out with all their digits.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Parsing keeps texts it does not know, so this can also make types such as "NOPE" or "" for the
// cases that need them.
std::vector<V2ActivityType> types(std::initializer_list<std::string_view> texts) {
  std::vector<V2ActivityType> out;
  for (std::string_view t : texts) out.push_back(parse_v2_activity_type(t));
  return out;
}

// Floats are sent with the fewest digits that read back as the same double, and without an
// exponent. So 1.0 is "1", 1e-7 is "0.0000001", and the largest double is 17 digits followed by
// 292 zeros. In filter_amount_large_whole the added 1 is lost, as doubles just above 2^60 lie 256
// apart; the value 1152921504606846976 is then sent as 1152921504606847000, its significant digits
// filled up with zeros. Negative zero keeps its sign.
INSTANTIATE_TEST_SUITE_P(
    Keys, V2CursorSetters,
    ::testing::Values(
        CursorSetterCase{"conditions", [](C r) { return cursor_set_conditions(std::move(r), {"c1", "c2"}); },
                         {{"condition", "c1,c2"}}},
        CursorSetterCase{"conditions_empty", [](C r) { return cursor_set_conditions(std::move(r), {}); }, {}},
        CursorSetterCase{"event_ids", [](C r) { return cursor_set_event_ids(std::move(r), {"e1"}); },
                         {{"event_id", "e1"}}},
        CursorSetterCase{"event_ids_one_empty", [](C r) { return cursor_set_event_ids(std::move(r), {""}); }, {}},
        CursorSetterCase{"activity_types",
                         [](C r) { return cursor_set_activity_types(std::move(r), types({"TRADE", "TIP"})); },
                         {{"type", "TRADE,TIP"}}},
        CursorSetterCase{"activity_types_kept_texts",
                         [](C r) {
                           // Known and unknown types are joined in the order given. Neither the
                           // lower-case nor the unknown one is corrected or dropped, so the
                           // request carries exactly what the caller wrote.
                           return cursor_set_activity_types(std::move(r), types({"TRADE", "trade", "NOPE"}));
                         },
                         {{"type", "TRADE,trade,NOPE"}}},
        CursorSetterCase{"activity_types_empty", [](C r) { return cursor_set_activity_types(std::move(r), {}); },
                         {}},
        CursorSetterCase{"activity_types_one_empty_text",
                         [](C r) { return cursor_set_activity_types(std::move(r), types({""})); }, {}},
        CursorSetterCase{"activity_types_two_empty_texts",
                         [](C r) { return cursor_set_activity_types(std::move(r), types({"", ""})); },
                         {{"type", ","}}},
        CursorSetterCase{"statuses",
                         [](C r) {
                           // These statuses are plain enumerators with no kept text, so an empty
                           // list is the one way shown here to get no pair. A position status
                           // differs: it is parsed from text and is sent even when that text is
                           // empty.
                           return cursor_set_statuses(std::move(r), {ComboPositionStatus::OPEN,
                                                                     ComboPositionStatus::RESOLVED_WIN});
                         },
                         {{"status", "OPEN,RESOLVED_WIN"}}},
        CursorSetterCase{"statuses_empty", [](C r) { return cursor_set_statuses(std::move(r), {}); }, {}},
        CursorSetterCase{"side_buy", [](C r) { return cursor_set_side(std::move(r), parse_trade_side("BUY")); },
                         {{"side", "BUY"}}},
        CursorSetterCase{"side_kept_lower_case",
                         [](C r) { return cursor_set_side(std::move(r), parse_trade_side("buy")); },
                         {{"side", "buy"}}},
        CursorSetterCase{"side_kept_empty", [](C r) { return cursor_set_side(std::move(r), parse_trade_side("")); },
                         {{"side", ""}}},
        CursorSetterCase{"filter_type", [](C r) { return cursor_set_filter_type(std::move(r), FilterType::TOKENS); },
                         {{"filter_type", "TOKENS"}}},
        CursorSetterCase{"filter_amount_one", [](C r) { return cursor_set_filter_amount(std::move(r), 1.0); },
                         {{"filter_amount", "1"}}},
        CursorSetterCase{"filter_amount_half", [](C r) { return cursor_set_filter_amount(std::move(r), 2.5); },
                         {{"filter_amount", "2.5"}}},
        CursorSetterCase{"filter_amount_tenth", [](C r) { return cursor_set_filter_amount(std::move(r), 0.1); },
                         {{"filter_amount", "0.1"}}},
        CursorSetterCase{"filter_amount_hundred", [](C r) { return cursor_set_filter_amount(std::move(r), 100.0); },
                         {{"filter_amount", "100"}}},
        CursorSetterCase{"filter_amount_negative_zero",
                         [](C r) { return cursor_set_filter_amount(std::move(r), -0.0); }, {{"filter_amount", "-0"}}},
        CursorSetterCase{"filter_amount_large", [](C r) { return cursor_set_filter_amount(std::move(r), 1e21); },
                         {{"filter_amount", "1000000000000000000000"}}},
        CursorSetterCase{"filter_amount_small", [](C r) { return cursor_set_filter_amount(std::move(r), 1e-7); },
                         {{"filter_amount", "0.0000001"}}},
        CursorSetterCase{"filter_amount_large_whole",
                         [](C r) { return cursor_set_filter_amount(std::move(r), 0x1p60 + 1); },
                         {{"filter_amount", "1152921504606847000"}}},
        CursorSetterCase{"min_balance_largest",
                         [](C r) { return cursor_set_min_balance(std::move(r), std::numeric_limits<double>::max()); },
                         {{"min_balance", "17976931348623157" + std::string(292, '0')}}},
        CursorSetterCase{"min_balance_nan", [](C r) { return cursor_set_min_balance(std::move(r), kNaN); },
                         {{"min_balance", "NaN"}}},
        CursorSetterCase{"min_balance_inf", [](C r) { return cursor_set_min_balance(std::move(r), kInf); },
                         {{"min_balance", "inf"}}},
        CursorSetterCase{"min_balance_minus_inf", [](C r) { return cursor_set_min_balance(std::move(r), -kInf); },
                         {{"min_balance", "-inf"}}},
        CursorSetterCase{"taker_only_true", [](C r) { return cursor_set_taker_only(std::move(r), true); },
                         {{"taker_only", "true"}}},
        CursorSetterCase{"taker_only_false", [](C r) { return cursor_set_taker_only(std::move(r), false); },
                         {{"taker_only", "false"}}},
        CursorSetterCase{"include_pnl_false", [](C r) { return cursor_set_include_pnl(std::move(r), false); },
                         {{"include_pnl", "false"}}},
        CursorSetterCase{"include_archived_true",
                         [](C r) { return cursor_set_include_archived(std::move(r), true); },
                         {{"include_archived", "true"}}},
        CursorSetterCase{"exclude_deposits_withdrawals_false",
                         [](C r) { return cursor_set_exclude_deposits_withdrawals(std::move(r), false); },
                         {{"exclude_deposits_withdrawals", "false"}}},
        CursorSetterCase{"limit_zero", [](C r) { return cursor_set_limit(std::move(r), 0); }, {{"limit", "0"}}},
        CursorSetterCase{"limit_largest", [](C r) { return cursor_set_limit(std::move(r), kU32Max); },
                         {{"limit", "4294967295"}}},
        CursorSetterCase{"push_u32", [](C r) { return cursor_push_u32(std::move(r), "bucket_seconds", 60); },
                         {{"bucket_seconds", "60"}}},
        CursorSetterCase{"push_i64_negative", [](C r) { return cursor_push_i64(std::move(r), "start", -5); },
                         {{"start", "-5"}}},
        CursorSetterCase{"push_i64_smallest", [](C r) { return cursor_push_i64(std::move(r), "end", kI64Min); },
                         {{"end", "-9223372036854775808"}}},
        CursorSetterCase{"sort_direction", [](C r) { return cursor_set_sort_direction(std::move(r), SortDirection::DESC); },
                         {{"sort_direction", "DESC"}}},
        CursorSetterCase{"activity_sort_by",
                         [](C r) { return cursor_set_activity_sort_by(std::move(r), ActivitySortBy::TIMESTAMP); },
                         {{"sort_by", "TIMESTAMP"}}},
        CursorSetterCase{"positions_sort_by",
                         [](C r) { return cursor_set_positions_sort_by(std::move(r), PositionSortBy::UNREALIZED_PNL); },
                         {{"sort_by", "UNREALIZED_PNL"}}},
        CursorSetterCase{"combo_sort_by",
                         [](C r) { return cursor_set_combo_sort_by(std::move(r), ComboPositionSortBy::ENTRY_COST); },
                         {{"sort_by", "ENTRY_COST"}}},
        CursorSetterCase{"board", [](C r) { return cursor_set_board(std::move(r), LeaderboardBoard::VOLUME); },
                         {{"sort_by", "VOLUME"}}},
        CursorSetterCase{"time_period", [](C r) { return cursor_set_time_period(std::move(r), TimePeriod::MONTH); },
                         {{"time_period", "month"}}},
        CursorSetterCase{"price_interval",
                         [](C r) { return cursor_set_price_interval(std::move(r), PricesInterval::ONE_HOUR); },
                         {{"interval", "1h"}}},
        CursorSetterCase{"position_status_named",
                         [](C r) { return cursor_set_position_status(std::move(r), parse_position_status("OPEN")); },
                         {{"status", "OPEN"}}},
        CursorSetterCase{"position_status_kept",
                         [](C r) { return cursor_set_position_status(std::move(r), parse_position_status("open")); },
                         {{"status", "open"}}},
        CursorSetterCase{"position_status_empty",
                         [](C r) { return cursor_set_position_status(std::move(r), parse_position_status("")); },
                         {{"status", ""}}},
        // Nothing is replaced: a second call appends a second pair, after the first.
        CursorSetterCase{"twice",
                         [](C r) { return cursor_set_limit(cursor_set_limit(std::move(r), 1), 2); },
                         {{"limit", "1"}, {"limit", "2"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- setters of a core Request ---------------------------------------------------------------

struct RequestSetterCase {
  const char* name;
  // As with the cursor cases the request goes in by value and comes back, but here it is the bare
  // core request without a cursor around it.
  std::function<core::Request(core::Request)> set;
  Pairs pairs;
};

// The function member cannot be printed usefully, so a failure shows the name.
std::ostream& operator<<(std::ostream& os, const RequestSetterCase& c) { return os << c.name; }

class V2RequestSetters : public ::testing::TestWithParam<RequestSetterCase> {};

TEST_P(V2RequestSetters, AppendTheirPairAfterThoseAlreadyThere) {
  const RequestSetterCase& c = GetParam();
  // The user-pnl builder returns a plain core request, which suits these setters directly. The
  // setters are tested apart from the routes they are meant for, so the volume interval is
  // appended here as well.
  const core::Request r = c.set(build_v2_user_pnl_request(test_client(), "0xA"));
  // The user pair of the builder has to remain first, as in the cursor tests.
  Pairs expected{{"user", "0xA"}};
  expected.insert(expected.end(), c.pairs.begin(), c.pairs.end());
  EXPECT_EQ(r.query, expected);
  EXPECT_EQ(r.path, "/v2/user-pnl");
}

using R = core::Request;

// Two setters share the key "interval" but take different enumerations: the volume interval sends
// a whole word such as "month", the pnl interval a short form such as "12h". The same TimePeriod
// goes out under "time_period" through another setter, so the setter, not the enumeration, decides
// the key.
INSTANTIATE_TEST_SUITE_P(
    Keys, V2RequestSetters,
    ::testing::Values(
        RequestSetterCase{"conditions", [](R r) { return v2_set_conditions(std::move(r), {"a", "b"}); },
                          {{"condition", "a,b"}}},
        RequestSetterCase{"conditions_empty", [](R r) { return v2_set_conditions(std::move(r), {}); }, {}},
        RequestSetterCase{"limit", [](R r) { return v2_set_limit(std::move(r), 25); }, {{"limit", "25"}}},
        RequestSetterCase{"volume_interval",
                          [](R r) { return v2_set_volume_interval(std::move(r), TimePeriod::MONTH); },
                          {{"interval", "month"}}},
        RequestSetterCase{"time_period", [](R r) { return v2_set_time_period(std::move(r), TimePeriod::WEEK); },
                          {{"time_period", "week"}}},
        RequestSetterCase{"pnl_interval",
                          [](R r) { return v2_set_pnl_interval(std::move(r), PnlInterval::TWELVE_HOURS); },
                          {{"interval", "12h"}}},
        RequestSetterCase{"pnl_fidelity",
                          [](R r) { return v2_set_pnl_fidelity(std::move(r), PnlFidelity::EIGHTEEN_HOURS); },
                          {{"fidelity", "18h"}}},
        RequestSetterCase{"sort_direction",
                          [](R r) { return request_set_sort_direction(std::move(r), SortDirection::ASC); },
                          {{"sort_direction", "ASC"}}},
        RequestSetterCase{"push_i64", [](R r) { return core::request_push_i64(std::move(r), "start", -1); },
                          {{"start", "-1"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The builder's pairs stay first however many setters run after it.
TEST(V2Setters, KeepTheBuildersPairsFirstAndAppendInCallOrder) {
  // This chain mixes the ways of adding a pair: by selector, by cursor setter and directly on the
  // inner request. The result has to list them strictly in the order of the calls.
  CursorRequest r = build_v2_positions_request(test_client(), PS{PS::UserAndConditions{"0xU", {"c1"}}});
  r = cursor_set_limit(std::move(r), 3);
  r = cursor_set_time_period(std::move(r), TimePeriod::DAY);
  // The inner request is moved out, extended and put back. The assignment is needed, since
  // r.request is otherwise left in its moved-from state and the setters after it would work on
  // that.
  r.request = core::request_push_str(std::move(r.request), "title", "t");
  r = cursor_set_sort_direction(std::move(r), SortDirection::ASC);
  EXPECT_EQ(r.request.query, (Pairs{{"user", "0xU"},
                                    {"condition", "c1"},
                                    {"limit", "3"},
                                    {"time_period", "day"},
                                    {"title", "t"},
                                    {"sort_direction", "ASC"}}));
  // Working on the inner request does not touch the cursor, which is still missing.
  EXPECT_FALSE(r.cursor.has_value());
}

// ---- enumerations --------------------------------------------------------------------------

template <class E, std::size_t N, class Text>
std::vector<std::string> texts_of(Text text) {
  // The enumerators are reached by casting 0 to N - 1, so the enumeration has to count up from
  // zero without gaps. For TimePeriod with N = 4 that gives "day", "week", "month" and "all".
  std::vector<std::string> out;
  for (std::size_t i = 0; i < N; ++i) out.emplace_back(text(static_cast<E>(i)));
  return out;
}

// The counts are written out by hand, so a new enumerator needs its count raised and its text
// added here to be covered. The expected order is part of the check: moving an enumerator changes
// which number stands for which text.
TEST(V2Enumerations, SendTheirWireTextsInDeclarationOrder) {
  // The outer parentheses are needed, because the preprocessor would otherwise take the comma
  // between the template arguments for one between the macro's arguments.
  EXPECT_EQ((texts_of<TimePeriod, 4>(&v2_time_period_text)), (Texts{"day", "week", "month", "all"}));
  EXPECT_EQ((texts_of<PnlInterval, 7>(&pnl_interval_text)),
            (Texts{"max", "all", "1m", "1w", "1d", "12h", "6h"}));
  EXPECT_EQ((texts_of<PnlFidelity, 5>(&pnl_fidelity_text)), (Texts{"1d", "18h", "12h", "3h", "1h"}));
  // These texts are close to the pnl intervals but not equal to them: this list ends in "6h" and
  // "1h", the other has "12h" and "6h". Month is "1m" in both, while TimePeriod sends "month", so
  // the texts of one enumeration cannot stand in for another's.
  EXPECT_EQ((texts_of<PricesInterval, 7>(&prices_interval_text)),
            (Texts{"max", "all", "1m", "1w", "1d", "6h", "1h"}));
  EXPECT_EQ((texts_of<PositionSortBy, 7>(&position_sort_by_text)),
            (Texts{"CURRENT_VALUE", "PRICE", "TOKENS", "UNREALIZED_PNL", "REALIZED_PNL", "TOTAL_PNL", "TIMESTAMP"}));
  EXPECT_EQ((texts_of<ComboPositionSortBy, 4>(&combo_position_sort_by_text)),
            (Texts{"FIRST_ENTRY", "ENTRY_COST", "CURRENT_VALUE", "UPDATED"}));
  EXPECT_EQ((texts_of<ComboPositionStatus, 6>(&combo_position_status_text)),
            (Texts{"OPEN", "REDEEMABLE", "PARTIAL", "RESOLVED_WIN", "RESOLVED_LOSS", "RESOLVED_PARTIAL"}));
  EXPECT_EQ((texts_of<ActivitySortBy, 1>(&activity_sort_by_text)), (Texts{"TIMESTAMP"}));
  EXPECT_EQ((texts_of<FilterType, 2>(&filter_type_text)), (Texts{"CASH", "TOKENS"}));
  EXPECT_EQ((texts_of<LeaderboardBoard, 2>(&leaderboard_board_text)), (Texts{"PNL", "VOLUME"}));
  EXPECT_EQ((texts_of<SortDirection, 2>(&sort_direction_text)), (Texts{"ASC", "DESC"}));
}

// The tables the Python layer parses against are the texts the setters send.
template <class E, std::size_t N, class Text>
Texts table(const std::array<std::string_view, N>& texts, Text text) {
  // N is taken from the length of the table, so just the enumeration is named by the caller. Each
  // table position is compared with the text of the enumerator of the same number, which means
  // that the tables must keep the declaration order and not merely hold the same texts.
  EXPECT_EQ((texts_of<E, N>(text)), Texts(texts.begin(), texts.end()));
  return Texts(texts.begin(), texts.end());
}

TEST(V2Enumerations, TablesMatchTheTextFunctions) {
  // If a table and its text function disagreed, a text accepted by a parser working from the table
  // would stand for another enumerator, and a setter would then send something else than was asked
  // for.
  table<TimePeriod>(kTimePeriodTexts, &v2_time_period_text);
  table<PnlInterval>(kPnlIntervalTexts, &pnl_interval_text);
  table<PnlFidelity>(kPnlFidelityTexts, &pnl_fidelity_text);
  table<PricesInterval>(kPricesIntervalTexts, &prices_interval_text);
  table<PositionSortBy>(kPositionSortByTexts, &position_sort_by_text);
  table<ComboPositionSortBy>(kComboPositionSortByTexts, &combo_position_sort_by_text);
  table<ComboPositionStatus>(kComboPositionStatusTexts, &combo_position_status_text);
  table<ActivitySortBy>(kActivitySortByTexts, &activity_sort_by_text);
  table<FilterType>(kFilterTypeTexts, &filter_type_text);
  table<LeaderboardBoard>(kLeaderboardBoardTexts, &leaderboard_board_text);
  table<SortDirection>(kSortDirectionTexts, &sort_direction_text);
}

// These enumerations accept any text. A known one and an unknown one must both come back letter
// for letter, so "Sell" is not turned into "SELL" and an empty type stays empty.
TEST(V2Enumerations, OpenEnumerationsSendNamedOrKeptTexts) {
  EXPECT_EQ(trade_side_text(parse_trade_side("SELL")), "SELL");
  EXPECT_EQ(trade_side_text(parse_trade_side("Sell")), "Sell");
  EXPECT_EQ(v2_activity_type_text(parse_v2_activity_type("REFERRAL_REWARD")), "REFERRAL_REWARD");
  EXPECT_EQ(v2_activity_type_text(parse_v2_activity_type("")), "");
  // Joining works on the texts, so a named type and a kept one can share a list. As with join_csv,
  // an empty list gives no value instead of an empty text.
  EXPECT_EQ(join_v2_activity_types(types({"MAKER_REBATE", "x"})), std::optional<std::string>("MAKER_REBATE,x"));
  EXPECT_EQ(join_v2_activity_types({}), std::nullopt);
  // A single element comes out without a comma, and the closed enumeration follows the same rule
  // for an empty list as the open one above.
  EXPECT_EQ(join_combo_position_statuses({ComboPositionStatus::RESOLVED_PARTIAL}),
            std::optional<std::string>("RESOLVED_PARTIAL"));
  EXPECT_EQ(join_combo_position_statuses({}), std::nullopt);
}

}  // namespace
}  // namespace veltrane::data::v2
