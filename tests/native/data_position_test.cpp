// The trading-data service's first-generation position records: open and
// closed positions. Each case reads one answer (a JSON array of positions)
// and shows the compact JSON of what the writer makes of it (the whole
// answer, or one member of its first position), or the error with its
// position; every case is run through both readings (into records, then
// written; and in one pass into the value).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "data/records/position.hpp"
#include "data_records_util.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace veltrane::data {
namespace {

using namespace test_util;

using Positions = std::vector<Position>;
using ClosedPositions = std::vector<ClosedPosition>;

// A string literal cannot be a template argument, so each member name has an array of its own with
// static storage, whose address can be one.
constexpr char kSizeKey[] = "size";
constexpr char kIconKey[] = "icon";
constexpr char kGrossKey[] = "grossInitialValue";
constexpr char kOutcomeIndexKey[] = "outcomeIndex";
constexpr char kTimestampKey[] = "timestamp";
constexpr char kAvgPriceKey[] = "avgPrice";
constexpr char kEventSlugKey[] = "eventSlug";

// Without a key, a Run shows the whole answer; with a key, just that member of the first position.
// They share the type Run, so one table of cases can mix them. The flag passed when a case runs
// picks the reading: false goes through the records, true makes the value in one pass.
constexpr Run kList = run<Positions>;
constexpr Run kSize = run<Positions, kSizeKey>;
constexpr Run kIcon = run<Positions, kIconKey>;
constexpr Run kGross = run<Positions, kGrossKey>;
constexpr Run kOutcomeIndex = run<Positions, kOutcomeIndexKey>;
// The key arrays are not tied to one record type: kOutcomeIndexKey serves open and closed
// positions alike. A case that ends in an error shows the error text whichever key its Run has.
constexpr Run kClosedList = run<ClosedPositions>;
constexpr Run kClosedTimestamp = run<ClosedPositions, kTimestampKey>;
constexpr Run kClosedAvgPrice = run<ClosedPositions, kAvgPriceKey>;
constexpr Run kClosedEventSlug = run<ClosedPositions, kEventSlugKey>;
constexpr Run kClosedOutcomeIndex = run<ClosedPositions, kOutcomeIndexKey>;

// Every member of a position, in declaration order.
constexpr Member kPosition[] = {
    {"proxyWallet", R"("0xw")"},
    {"asset", R"("a1")"},
    {"conditionId", R"("0xc")"},
    {"size", "10"},
    {"avgPrice", "0.4"},
    {"initialValue", "4"},
    {"grossInitialValue", "4.1"},
    {"entryFeesUsdc", "0.1"},
    {"currentValue", "5"},
    {"cashPnl", "1"},
    {"percentPnl", "25"},
    {"totalBought", "10"},
    {"realizedPnl", "0"},
    {"percentRealizedPnl", "-0.5"},
    {"curPrice", "0.5"},
    {"redeemable", "false"},
    {"mergeable", "true"},
    {"title", R"("T")"},
    {"slug", R"("s")"},
    {"icon", R"("i.png")"},
    {"eventSlug", R"("e")"},
    {"outcome", R"("Yes")"},
    {"outcomeIndex", "0"},
    {"oppositeOutcome", R"("No")"},
    {"oppositeAsset", R"("a2")"},
    {"endDate", R"("2025-12-31")"},
    {"negativeRisk", "false"},
};
// The five members that the object form may leave out. The elements of a namespace-scope
// initializer_list live as long as the program, so the list can be handed to position() at any
// time.
const std::initializer_list<std::string_view> kPositionOptionalKeys = {
    "grossInitialValue", "entryFeesUsdc", "icon", "eventSlug", "endDate"};

// Keys are written in alphabetical order, so asset comes first although proxyWallet is declared
// first, and they keep the camelCase of the input. Whole f64 values gain a fraction, 10 becoming
// 10.0, while the integer outcomeIndex stays 0. The object, the reversed object and the full array
// must all lead to this text.
const std::string kPositionWritten =
    R"({"asset":"a1","avgPrice":0.4,"cashPnl":1.0,"conditionId":"0xc","curPrice":0.5,)"
    R"("currentValue":5.0,"endDate":"2025-12-31","entryFeesUsdc":0.1,"eventSlug":"e",)"
    R"("grossInitialValue":4.1,"icon":"i.png","initialValue":4.0,"mergeable":true,)"
    R"("negativeRisk":false,"oppositeAsset":"a2","oppositeOutcome":"No","outcome":"Yes",)"
    R"("outcomeIndex":0,"percentPnl":25.0,"percentRealizedPnl":-0.5,"proxyWallet":"0xw",)"
    R"("realizedPnl":0.0,"redeemable":false,"size":10.0,"slug":"s","title":"T",)"
    R"("totalBought":10.0})";
// Differs from kPositionWritten only in the five optional members, which are null here. A member
// left out and a member sent as null both lead to this text: the writer keeps the key in either
// case.
const std::string kPositionRequiredWritten =
    R"({"asset":"a1","avgPrice":0.4,"cashPnl":1.0,"conditionId":"0xc","curPrice":0.5,)"
    R"("currentValue":5.0,"endDate":null,"entryFeesUsdc":null,"eventSlug":null,)"
    R"("grossInitialValue":null,"icon":null,"initialValue":4.0,"mergeable":true,)"
    R"("negativeRisk":false,"oppositeAsset":"a2","oppositeOutcome":"No","outcome":"Yes",)"
    R"("outcomeIndex":0,"percentPnl":25.0,"percentRealizedPnl":-0.5,"proxyWallet":"0xw",)"
    R"("realizedPnl":0.0,"redeemable":false,"size":10.0,"slug":"s","title":"T",)"
    R"("totalBought":10.0})";

// Builds an answer with one position. The members in `first` are put at the front and replace the
// table's own member of the same key; `dropped` names members to leave out. Being at the front
// keeps error columns independent of the rest of the table: in [{"size":"10" the value ends at
// column 13. Members repeated within `first` are both kept, which is how the duplicate cases are
// made.
std::string position(std::initializer_list<Member> first = {},
                     std::initializer_list<std::string_view> dropped = {}) {
  return "[" + object_text(kPosition, first, dropped) + "]";
}

// The array form of the first `count` members.
std::string position_array(std::size_t count) {
  // The outer brackets are the answer and the inner ones the position, so the first element starts
  // at column 3. An array that ends early may lack places 6 and 7, counted from zero, but not the
  // next one: lengths 6, 7 and 8 are therefore each reported as "invalid length 8", the place of
  // currentValue. A length of 3 is reported as 3, because size at place 3 is required.
  return "[" + array_text(kPosition, count) + "]";
}

// The array form of all members but those at the zero-based places given.
std::string position_array_without(std::initializer_list<std::size_t> left_out) {
  std::vector<Member> kept;
  // Members are picked by place, since the array form carries no names. The kept ones close up:
  // without places 6 and 7 there are 25 elements, and currentValue moves to place 6. The numbers
  // that follow still fit f64 places, so the mismatch shows only when redeemable's false lands on
  // place 13, percentRealizedPnl, and ends at column 54.
  for (std::size_t i = 0; i < std::size(kPosition); ++i)
    if (std::find(left_out.begin(), left_out.end(), i) == left_out.end())
      kept.push_back(kPosition[i]);
  return "[" + array_text(kept, kept.size()) + "]";
}

// Both the open and the closed cases run through this one suite. They are instantiated under
// different prefixes, so a case name such as every_member may occur in both tables.
class DataPositionReading : public ::testing::TestWithParam<Case> {};

TEST_P(DataPositionReading, IntoRecordsThenWritten) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body, false), c.expected) << "body: " << c.body;
}

// The expected text is the same as for the reading through records, so the two readings cannot
// drift apart in values, in error wording or in error position without a failure.
TEST_P(DataPositionReading, InOnePass) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body, true), c.expected) << "body: " << c.body;
}

// A missing field is reported at the position's closing brace, so its column depends on the table.
// The full object closes at column 471. Without "negativeRisk":false and its comma, 21 characters,
// it closes at 450; without "currentValue":5 and its comma, 17 characters, at 454. Changing a
// value's length in kPosition therefore means recounting these columns and those of the array
// cases. When proxyWallet and asset are both missing, the one declared first is named. The escaped
// icon case drops the plain icon, which leaves one icon in the object.
std::vector<Case> position_cases() {
  // Object members are matched by key, so the reversed table must give the same record. The array
  // form has no such freedom.
  std::vector<Member> reversed(std::rbegin(kPosition), std::rend(kPosition));
  return {
      {"empty_answer", kList, "[]", "[]"},
      {"every_member", kList, position(), "[" + kPositionWritten + "]"},
      {"members_in_reverse_order", kList, "[" + object_text(reversed) + "]",
       "[" + kPositionWritten + "]"},
      {"undeclared_members_skipped", kList,
       position({{"id", "7"}, {"extra", R"({"a":[1,2]})"}, {"id", "null"}}),
       "[" + kPositionWritten + "]"},
      {"only_the_required_members", kList, position({}, kPositionOptionalKeys),
       "[" + kPositionRequiredWritten + "]"},
      {"optional_members_null", kList,
       position({{"grossInitialValue", "null"},
                 {"entryFeesUsdc", "null"},
                 {"icon", "null"},
                 {"eventSlug", "null"},
                 {"endDate", "null"}}),
       "[" + kPositionRequiredWritten + "]"},
      {"escaped_key_is_the_key", kIcon, position({{"\\u0069con", R"("x")"}}, {"icon"}),
       R"("x")"},
      {"gross_initial_value_integer", kGross, position({{"grossInitialValue", "4"}}), "4.0"},
      {"gross_initial_value_text", kGross, position({{"grossInitialValue", R"("4")"}}),
       "error: invalid type: string \"4\", expected f64 at line 1 column 25"},
      {"size_integer_is_a_float", kSize, position({{"size", "10"}}), "10.0"},
      {"size_text", kSize, position({{"size", R"("10")"}}),
       "error: invalid type: string \"10\", expected f64 at line 1 column 13"},
      {"outcome_index_one", kOutcomeIndex, position({{"outcomeIndex", "1"}}), "1"},
      {"outcome_index_largest", kOutcomeIndex, position({{"outcomeIndex", "4294967295"}}),
       "4294967295"},
      {"outcome_index_fraction", kOutcomeIndex, position({{"outcomeIndex", "1.0"}}),
       "error: invalid type: floating point `1.0`, expected u32 at line 1 column 20"},
      {"outcome_index_negative", kOutcomeIndex, position({{"outcomeIndex", "-1"}}),
       "error: invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {"outcome_index_above_the_range", kOutcomeIndex,
       position({{"outcomeIndex", "4294967296"}}),
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {"outcome_index_minus_zero", kOutcomeIndex, position({{"outcomeIndex", "-0"}}),
       "error: invalid type: floating point `-0.0`, expected u32 at line 1 column 19"},
      {"title_null", kList, position({{"title", "null"}}),
       "error: invalid type: null, expected a string at line 1 column 14"},
      {"redeemable_one", kList, position({{"redeemable", "1"}}),
       "error: invalid type: integer `1`, expected a boolean at line 1 column 16"},
      {"negative_risk_text", kList, position({{"negativeRisk", R"("false")"}}),
       "error: invalid type: string \"false\", expected a boolean at line 1 column 24"},
      {"missing_proxy_wallet_and_asset", kList, position({}, {"proxyWallet", "asset"}),
       "error: missing field `proxyWallet` at line 1 column 438"},
      {"missing_only_negative_risk", kList, position({}, {"negativeRisk"}),
       "error: missing field `negativeRisk` at line 1 column 450"},
      {"missing_current_value_not_defaulted", kList, position({}, {"currentValue"}),
       "error: missing field `currentValue` at line 1 column 454"},
      {"duplicate_icon_after_null", kList, position({{"icon", "null"}, {"icon", R"("x")"}}),
       "error: duplicate field `icon` at line 1 column 20"},
      {"array_form_of_27", kList, position_array(27), "[" + kPositionWritten + "]"},
      // Only an array that ends early leaves them out: in the middle, the
      // elements after them move up a place.
      {"array_form_without_the_two_in_the_middle", kList, position_array_without({6, 7}),
       "error: invalid type: boolean `false`, expected f64 at line 1 column 54"},
      {"array_form_of_6", kList, position_array(6),
       "error: invalid length 8, expected struct Position with 27 elements at line 1 column 28"},
      {"array_form_of_7", kList, position_array(7),
       "error: invalid length 8, expected struct Position with 27 elements at line 1 column 32"},
      {"array_form_of_8", kList, position_array(8),
       "error: invalid length 8, expected struct Position with 27 elements at line 1 column 36"},
      {"array_form_of_3", kList, position_array(3),
       "error: invalid length 3, expected struct Position with 27 elements at line 1 column 19"},
      {"array_form_of_26", kList, position_array(26),
       "error: invalid length 26, expected struct Position with 27 elements at line 1 column 119"},
      {"array_form_of_28", kList,
       "[" + array_text(kPosition, 27).insert(array_text(kPosition, 27).size() - 1, ",true") +
           "]",
       "error: trailing characters at line 1 column 126"},
      {"array_form_optional_null", kGross,
       "[" + [] {
         // A copy, because kPosition is constant and one value has to change.
         std::vector<Member> m(std::begin(kPosition), std::end(kPosition));
         // Place 6 is grossInitialValue. A null keeps the place and means absent, so the elements
         // after it stay aligned, whereas leaving the element out would move them up.
         m[6].value = "null";
         return array_text(m, 27);
       }() + "]",
       "null"},
      {"element_null", kList, "[null]",
       "error: invalid type: null, expected struct Position at line 1 column 5"},
      {"element_string", kList, R"(["p"])",
       "error: invalid type: string \"p\", expected struct Position at line 1 column 4"},
      {"element_number", kList, "[1.5]",
       "error: invalid type: floating point `1.5`, expected struct Position at line 1 column 4"},
      {"one_bad_element_fails_the_answer", kList, "[" + object_text(kPosition) + ",[]]",
       "error: invalid length 0, expected struct Position with 27 elements at line 1 column 474"},
  };
}
// case_name turns each row into part of a test name, so the names within one table have to be
// unique.
INSTANTIATE_TEST_SUITE_P(Position, DataPositionReading, ::testing::ValuesIn(position_cases()),
                         case_name);

// Every member of a closed position, in declaration order.
constexpr Member kClosed[] = {
    {"proxyWallet", R"("0xw")"},
    {"asset", R"("a1")"},
    {"conditionId", R"("0xc")"},
    {"avgPrice", "0.4"},
    {"totalBought", "10"},
    {"realizedPnl", "-2.5"},
    {"curPrice", "1"},
    {"timestamp", "600"},
    {"title", R"("T")"},
    {"slug", R"("s")"},
    {"icon", R"("i.png")"},
    {"eventSlug", R"("e")"},
    {"outcome", R"("Yes")"},
    {"outcomeIndex", "1"},
    {"oppositeOutcome", R"("No")"},
    {"oppositeAsset", R"("a2")"},
    {"endDate", R"("2025-12-31")"},
};

// timestamp is an integer and is written as 600 without a fraction, while the f64 values curPrice
// and totalBought, sent as 1 and 10, become 1.0 and 10.0.
const std::string kClosedWritten =
    R"({"asset":"a1","avgPrice":0.4,"conditionId":"0xc","curPrice":1.0,)"
    R"("endDate":"2025-12-31","eventSlug":"e","icon":"i.png","oppositeAsset":"a2",)"
    R"("oppositeOutcome":"No","outcome":"Yes","outcomeIndex":1,"proxyWallet":"0xw",)"
    R"("realizedPnl":-2.5,"slug":"s","timestamp":600,"title":"T","totalBought":10.0})";
// A closed position has three optional members, endDate, eventSlug and icon; they are null here
// and the rest is as in kClosedWritten.
const std::string kClosedRequiredWritten =
    R"({"asset":"a1","avgPrice":0.4,"conditionId":"0xc","curPrice":1.0,)"
    R"("endDate":null,"eventSlug":null,"icon":null,"oppositeAsset":"a2",)"
    R"("oppositeOutcome":"No","outcome":"Yes","outcomeIndex":1,"proxyWallet":"0xw",)"
    R"("realizedPnl":-2.5,"slug":"s","timestamp":600,"title":"T","totalBought":10.0})";

// Works as position() does, on the closed table: `first` leads the object and replaces members of
// the same key, so a bad timestamp value starts at column 15.
std::string closed(std::initializer_list<Member> first = {},
                   std::initializer_list<std::string_view> dropped = {}) {
  return "[" + object_text(kClosed, first, dropped) + "]";
}

// timestamp is an i64 and may be negative, while outcomeIndex is a u32 and may not.
// 9223372036854775808 is one above the largest i64 and is refused at column 33, its last digit.
// The object form may omit endDate, but the array form needs all 17 elements: with 16 it fails at
// the closing bracket, column 75. For the array of 18, the extra ",null" is inserted just before
// the closing bracket, at size() - 1, and is reported as trailing characters where the null
// begins, column 89.
std::vector<Case> closed_cases() {
  // The same check as for open positions: reversing the members must not change the record,
  // because object members are found by key.
  std::vector<Member> reversed(std::rbegin(kClosed), std::rend(kClosed));
  return {
      {"every_member", kClosedList, closed(), "[" + kClosedWritten + "]"},
      {"members_in_reverse_order", kClosedList, "[" + object_text(reversed) + "]",
       "[" + kClosedWritten + "]"},
      {"undeclared_members_skipped", kClosedList,
       closed({{"size", "3"}, {"extra", R"([1,{"a":null}])"}}), "[" + kClosedWritten + "]"},
      {"only_the_required_members", kClosedList, closed({}, {"icon", "eventSlug", "endDate"}),
       "[" + kClosedRequiredWritten + "]"},
      {"event_slug_null", kClosedEventSlug, closed({{"eventSlug", "null"}}), "null"},
      {"slug_null", kClosedList, closed({{"slug", "null"}}),
       "error: invalid type: null, expected a string at line 1 column 13"},
      {"timestamp_fraction", kClosedTimestamp, closed({{"timestamp", "600.0"}}),
       "error: invalid type: floating point `600.0`, expected i64 at line 1 column 19"},
      {"timestamp_above_the_range", kClosedTimestamp,
       closed({{"timestamp", "9223372036854775808"}}),
       "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 33"},
      {"timestamp_negative", kClosedTimestamp, closed({{"timestamp", "-5"}}), "-5"},
      {"timestamp_text", kClosedTimestamp, closed({{"timestamp", R"("600")"}}),
       "error: invalid type: string \"600\", expected i64 at line 1 column 19"},
      {"outcome_index_negative", kClosedOutcomeIndex, closed({{"outcomeIndex", "-1"}}),
       "error: invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {"avg_price_integer", kClosedAvgPrice, closed({{"avgPrice", "1"}}), "1.0"},
      {"avg_price_text", kClosedAvgPrice, closed({{"avgPrice", R"("0.5")"}}),
       "error: invalid type: string \"0.5\", expected f64 at line 1 column 18"},
      {"missing_timestamp_and_title", kClosedList, closed({}, {"timestamp", "title"}),
       "error: missing field `timestamp` at line 1 column 261"},
      {"missing_proxy_wallet", kClosedList, closed({}, {"proxyWallet"}),
       "error: missing field `proxyWallet` at line 1 column 269"},
      {"duplicate_timestamp_same_value", kClosedList,
       closed({{"timestamp", "600"}, {"timestamp", "600"}}),
       "error: duplicate field `timestamp` at line 1 column 29"},
      {"array_form_of_17", kClosedList, "[" + array_text(kClosed, 17) + "]",
       "[" + kClosedWritten + "]"},
      {"array_form_without_end_date", kClosedList, "[" + array_text(kClosed, 16) + "]",
       "error: invalid length 16, expected struct ClosedPosition with 17 elements at line 1 "
       "column 75"},
      {"array_form_of_18", kClosedList,
       "[" + array_text(kClosed, 17).insert(array_text(kClosed, 17).size() - 1, ",null") + "]",
       "error: trailing characters at line 1 column 89"},
      {"element_true", kClosedList, "[true]",
       "error: invalid type: boolean `true`, expected struct ClosedPosition at line 1 column 5"},
      {"element_string", kClosedList, R"(["x"])",
       "error: invalid type: string \"x\", expected struct ClosedPosition at line 1 column 4"},
      {"element_number", kClosedList, "[7]",
       "error: invalid type: integer `7`, expected struct ClosedPosition at line 1 column 2"},
  };
}
// The prefix keeps these tests apart from the open ones, which use the same suite and repeat some
// case names.
INSTANTIATE_TEST_SUITE_P(ClosedPosition, DataPositionReading,
                         ::testing::ValuesIn(closed_cases()), case_name);

// The table cases compare written text, so a field that was stored and written under the wrong
// name in the same way would pass them. This test looks at the record's fields directly.
TEST(DataPositionWriting, RecordFieldsHoldTheReadValues) {
  // The array form is used on purpose of its places: each value below must have gone from its
  // place to the matching field. mergeable and redeemable are neighbours with opposite values, so
  // a swap of the two would show.
  auto open = json::from_body<Positions>(position_array(27));
  ASSERT_TRUE(open) << open.error().text();
  // Asserted because front() on an empty vector is undefined behaviour.
  ASSERT_EQ(open->size(), 1u);
  const Position& p = open->front();
  // The comparison is exact, with no tolerance, so the reader must round 4.1 to the same double as
  // the compiler does for the literal.
  EXPECT_EQ(p.gross_initial_value, 4.1);
  EXPECT_EQ(p.entry_fees_usdc, 0.1);
  EXPECT_TRUE(p.mergeable);
  EXPECT_FALSE(p.redeemable);
  EXPECT_EQ(p.end_date, "2025-12-31");
  EXPECT_EQ(p.opposite_asset, "a2");

  // Uses the object form with one replaced and one dropped member: timestamp takes the negative
  // value, and icon, which is absent, must stay an empty optional and not become an empty string.
  auto shut = json::from_body<ClosedPositions>(closed({{"timestamp", "-9"}}, {"icon"}));
  ASSERT_TRUE(shut) << shut.error().text();
  ASSERT_EQ(shut->size(), 1u);
  EXPECT_EQ(shut->front().timestamp, -9);
  EXPECT_FALSE(shut->front().icon.has_value());
  EXPECT_EQ(shut->front().realized_pnl, -2.5);
}

// JSON has no way to write NaN, so the writer turns it into null. A size written this way could
// not be read back as a Position, since size must be a number there.
TEST(DataPositionWriting, SizeThatIsNotFiniteIsNull) {
  Position p;
  p.size = std::numeric_limits<double>::quiet_NaN();
  const json::Value v = json::to_value(p);
  EXPECT_EQ(v.find("size")->kind(), json::Kind::Null);
  // Nothing was assigned to this optional, so it is absent, and it is still written, as null.
  EXPECT_EQ(v.find("grossInitialValue")->kind(), json::Kind::Null);
  // The kind follows from the field's type: u32 gives UInt, while the signed timestamp below,
  // holding -1, gives Int.
  EXPECT_EQ(v.find("outcomeIndex")->kind(), json::Kind::UInt);
  // Absent and non-finite values keep their keys, so the object has 27 members whatever the record
  // holds.
  EXPECT_EQ(v.as_object().size(), 27u);

  ClosedPosition c;
  c.timestamp = -1;
  const json::Value w = json::to_value(c);
  // A negative number cannot be held as UInt, so the signed value has to stay signed on its way
  // into json::Value.
  EXPECT_EQ(w.find("timestamp")->kind(), json::Kind::Int);
  EXPECT_EQ(w.as_object().size(), 17u);
}

// python_class gives the class name first and then the attributes. The vectors are compared whole,
// so order and number count as well as spelling.
TEST(DataPositionClasses, AttributesInOrderWithTheirKeys) {
  using V = std::vector<std::string>;
  // The attributes are in snake_case while the JSON keys are camelCase: grossInitialValue is
  // gross_initial_value here. Their order is that of the array form, not the alphabetical order of
  // the written JSON, so a new member has to be added at the same place in both lists.
  EXPECT_EQ(python_class<Position>(),
            (V{"Position", "proxy_wallet", "asset", "condition_id", "size", "avg_price",
               "initial_value", "gross_initial_value", "entry_fees_usdc", "current_value",
               "cash_pnl", "percent_pnl", "total_bought", "realized_pnl", "percent_realized_pnl",
               "cur_price", "redeemable", "mergeable", "title", "slug", "icon", "event_slug",
               "outcome", "outcome_index", "opposite_outcome", "opposite_asset", "end_date",
               "negative_risk"}));
  // The 17 attributes follow the order of kClosed. The optional icon, event_slug and end_date are
  // listed like the required ones.
  EXPECT_EQ(python_class<ClosedPosition>(),
            (V{"ClosedPosition", "proxy_wallet", "asset", "condition_id", "avg_price",
               "total_bought", "realized_pnl", "cur_price", "timestamp", "title", "slug", "icon",
               "event_slug", "outcome", "outcome_index", "opposite_outcome", "opposite_asset",
               "end_date"}));
}

}  // namespace
}  // namespace veltrane::data
