// The second-generation market records: the holders of one outcome token,
// the points of a price history, open interest, and live volume with its
// per-market entries. Each case reads one answer and shows the compact JSON
// of what the writer makes of it (or one member of it), or the error with its
// position, through the named reader and in one pass.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "data/v2/records/market.hpp"
#include "data_v2_records_util.hpp"

namespace veltrane::data::v2 {
namespace {

using test_util::Case;
using test_util::case_name;
using test_util::python_class;
using test_util::run;
using test_util::Run;

// Checks the market records by turning each body into a string, compact JSON or an error with its
// position, and comparing it with a literal. Each section binds its readers with run, builds a
// table of cases and instantiates the one shared suite with it, so every table goes down both
// reading paths. Holder rows and price points are assembled from shared pieces, which ties some
// expected columns to the length of those pieces. The plain tests at the end call readers and
// writers directly for fields, offsets, nesting depth, Python class keys and floats that are not
// finite.
class DataV2MarketReading : public ::testing::TestWithParam<Case> {};

// With false the body goes through the named reader.
TEST_P(DataV2MarketReading, ByTheNamedReader) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body, false), c.expected) << "body: " << c.body;
}

// With true the same body is read in one pass; the expected string is shared, so a difference in
// wording or column between the paths fails here.
TEST_P(DataV2MarketReading, InOnePass) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body, true), c.expected) << "body: " << c.body;
}

// Arrays and not literals, since run takes the key as a template argument and a string literal
// isn't allowed there.
constexpr char kPriceKey[] = "price";
constexpr char kTimestampKey[] = "timestamp";
constexpr char kResolutionKey[] = "resolution_seconds";

// ---- MetaHolder -------------------------------------------------------------------

constexpr Run kMeta = run<read_meta_holder>;
// The list readers take a whole page of rows; a single record given to one is refused as a map.
constexpr Run kMetaList = run<read_meta_holder_list>;

// A holder with its eleven required keys, and what is written of it.
const std::string kHolder =
    R"({"amount":1,"bio":"","display_username_public":false,"name":"n","outcome_index":1,)"
    R"("profile_image":"","profile_image_optimized":"","proxy_wallet":"0xw","pseudonym":"p",)"
    R"("token_id":"t","verified":true})";
// Reading and writing isn't the identity here: the seven absent figures come back as null, and
// amount 1 becomes 1.0 because it is a float, while outcome_index stays the integer 1.
const std::string kHolderWritten =
    R"({"amount":1.0,"avg_price":null,"bio":"","current_price":null,"current_value":null,)"
    R"("display_username_public":false,"entry_cost_usdc":null,"name":"n","outcome_index":1,)"
    R"("profile_image":"","profile_image_optimized":"","proxy_wallet":"0xw","pseudonym":"p",)"
    R"("realized_pnl":null,"token_id":"t","total_pnl":null,"unrealized_pnl":null,)"
    R"("verified":true})";

// The column 454 in the last case depends on kHolder being 198 characters long. The text before
// the first holder takes 43, two holders with a comma between them bring it to 440, and the third
// holder's comma, brace, key, colon and quoted "1" add 14. Any edit to kHolder moves that column.
std::vector<Case> meta_holder_cases() {
  const std::string row = R"({"holders":[)" + kHolder + R"(],"token_id":"77"})";
  // Has to mirror row, as cases reuse the two as input and output of the same record.
  const std::string row_written = R"({"holders":[)" + kHolderWritten + R"(],"token_id":"77"})";
  // The two forms can be mixed within one list. A holder given as an array has to fill all 18
  // places, so null stands where a figure is absent, and it is then written exactly like the keyed
  // holder beside it. Keys are matched with letter case, so TOKEN_ID is skipped as undeclared and
  // the row fails at its closing brace for want of token_id.
  return {
      {"one_holder", kMeta, row, row_written},
      {"array_form", kMeta, "[[" + kHolder + R"(],"77"])", row_written},
      {"holders_empty", kMeta, R"({"token_id":"77","holders":[]})",
       R"({"holders":[],"token_id":"77"})"},
      {"holders_in_both_forms", kMeta,
       R"({"holders":[)" + kHolder + R"(,[1,null,"",null,null,false,null,"n",1,"","","0xw","p",)"
       R"(null,"t",null,null,true]],"token_id":"77"})",
       R"({"holders":[)" + kHolderWritten + "," + kHolderWritten + R"(],"token_id":"77"})"},
      {"empty_object", kMeta, "{}", "error: missing field `holders` at line 1 column 2"},
      {"token_without_holders", kMeta, R"({"token_id":"t"})",
       "error: missing field `holders` at line 1 column 16"},
      {"holders_null", kMeta, R"({"holders":null})",
       "error: invalid type: null, expected a sequence at line 1 column 15"},
      {"token_id_number", kMeta, R"({"holders":[],"token_id":77})",
       "error: invalid type: integer `77`, expected a string at line 1 column 27"},
      {"token_id_twice", kMeta, R"({"token_id":"t","token_id":"t"})",
       "error: duplicate field `token_id` at line 1 column 26"},
      {"token_id_in_capitals_is_undeclared", kMeta, R"({"holders":[],"TOKEN_ID":"t"})",
       "error: missing field `token_id` at line 1 column 29"},
      {"holder_a_string", kMeta, R"({"holders":["h"]})",
       "error: invalid type: string \"h\", expected struct Holder at line 1 column 15"},
      {"array_with_only_the_holders", kMeta, "[[]]",
       "error: invalid length 1, expected struct MetaHolder with 2 elements at line 1 column 4"},
      {"null", kMeta, "null",
       "error: invalid type: null, expected struct MetaHolder at line 1 column 4"},
      {"list_empty", kMetaList, "[]", "[]"},
      {"list_in_order", kMetaList, "[" + row + R"(,{"holders":[],"token_id":"78"}])",
       "[" + row_written + R"(,{"holders":[],"token_id":"78"}])"},
      {"list_null", kMetaList, "null",
       "error: invalid type: null, expected a sequence at line 1 column 4"},
      // An error in the third holder of a row fails the whole page.
      {"list_third_holder_fails", kMetaList,
       R"([{"holders":[],"token_id":"1"},{"holders":[)" + kHolder + "," + kHolder +
           R"(,{"amount":"1"}],"token_id":"2"}])",
       "error: invalid type: string \"1\", expected f64 at line 1 column 454"},
  };
}
// Case names need to be unique only within one prefix, which is why "null" and "empty_object" can
// appear in several tables of this suite.
INSTANTIATE_TEST_SUITE_P(MetaHolder, DataV2MarketReading,
                         ::testing::ValuesIn(meta_holder_cases()), case_name);

// ---- PricePoint -------------------------------------------------------------------

constexpr Run kPoint = run<read_price_point>;
constexpr Run kPointList = run<read_price_point_list>;
// These three show one member, so a limit or a sign can be checked without spelling out the whole
// point.
constexpr Run kPointPrice = run<read_price_point, kPriceKey>;
constexpr Run kPointTimestamp = run<read_price_point, kTimestampKey>;
constexpr Run kPointResolution = run<read_price_point, kResolutionKey>;

// All three arguments are string views, so swapping resolution and timestamp compiles without
// complaint; the order follows the written keys.
std::string price_point(std::string_view price, std::string_view resolution,
                        std::string_view timestamp) {
  // The pieces go in as raw JSON, which lets a case pass "1e0" or the smallest 64-bit integer
  // untouched by any C++ number formatting. The views are turned into strings first so that + can
  // join them.
  return std::string(R"({"price":)") + std::string(price) + R"(,"resolution_seconds":)" +
         std::string(resolution) + R"(,"timestamp":)" + std::string(timestamp) + "}";
}

// The timestamp cases walk along the edges of the integer types. 9223372036854775808 is one above
// the largest i64 but fits an unsigned 64-bit integer, so it is an integer of invalid value; so is
// 18446744073709551615, the largest unsigned one. One more no longer fits and is taken as a float,
// which makes the error an invalid type. -0 is a float as well, since an integer has no negative
// zero.
std::vector<Case> price_point_cases() {
  // Shared by the keyed and the array form, which must write the same object, and by the first
  // element of the list case.
  const std::string written = R"({"price":0.5,"resolution_seconds":60,"timestamp":1700000000})";
  // A float is refused for an integer field even when it is whole, as with 60.0, whereas an
  // integer is accepted for the float price and written as 1.0. A fourth array value is reported
  // at its own column, 11, while a short array is reported at its closing bracket, 8.
  return {
      {"every_member", kPoint, price_point("0.5", "60", "1700000000"), written},
      {"array_form", kPoint, "[0.5,60,1700000000]", written},
      {"price_integer", kPointPrice, price_point("1", "60", "0"), "1.0"},
      {"price_text", kPoint, R"({"price":"0.5"})",
       "error: invalid type: string \"0.5\", expected f64 at line 1 column 14"},
      {"timestamp_fraction", kPoint, R"({"timestamp":1.5})",
       "error: invalid type: floating point `1.5`, expected i64 at line 1 column 16"},
      {"resolution_whole_float", kPoint, R"({"resolution_seconds":60.0})",
       "error: invalid type: floating point `60.0`, expected i64 at line 1 column 26"},
      {"timestamp_above", kPoint, R"({"timestamp":9223372036854775808})",
       "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 32"},
      {"timestamp_largest_unsigned", kPoint, R"({"timestamp":18446744073709551615})",
       "error: invalid value: integer `18446744073709551615`, expected i64 at line 1 column 33"},
      {"timestamp_beyond_unsigned", kPoint, R"({"timestamp":18446744073709551616})",
       "error: invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 "
       "column 33"},
      {"timestamp_smallest", kPointTimestamp, price_point("1", "1", "-9223372036854775808"),
       "-9223372036854775808"},
      {"timestamp_zero", kPointTimestamp, price_point("1", "1", "0"), "0"},
      {"resolution_negative", kPointResolution, price_point("1", "-60", "0"), "-60"},
      {"timestamp_negative_zero", kPoint, R"({"timestamp":-0})",
       "error: invalid type: floating point `-0.0`, expected i64 at line 1 column 15"},
      {"empty_object", kPoint, "{}", "error: missing field `price` at line 1 column 2"},
      {"only_price", kPoint, R"({"price":1})",
       "error: missing field `resolution_seconds` at line 1 column 11"},
      {"two_values", kPoint, "[0.5,60]",
       "error: invalid length 2, expected struct PricePoint with 3 elements at line 1 column 8"},
      {"four_values", kPoint, "[0.5,60,1,2]", "error: trailing characters at line 1 column 11"},
      {"null", kPoint, "null",
       "error: invalid type: null, expected struct PricePoint at line 1 column 4"},
      {"list", kPointList, "[[0.5,60,1700000000]," + price_point("1e0", "0", "-1") + "]",
       "[" + written + R"(,{"price":1.0,"resolution_seconds":0,"timestamp":-1}])"},
      {"list_empty", kPointList, "[]", "[]"},
      {"list_object", kPointList, price_point("1", "1", "1"),
       "error: invalid type: map, expected a sequence at line 1 column 0"},
  };
}
// Each row of the table becomes two tests, one for each reading path.
INSTANTIATE_TEST_SUITE_P(PricePoint, DataV2MarketReading,
                         ::testing::ValuesIn(price_point_cases()), case_name);

// ---- OpenInterest -----------------------------------------------------------------

constexpr Run kInterest = run<read_v2_open_interest>;
// Needed beside the single reader because the GLOBAL row arrives inside a list.
constexpr Run kInterestList = run<read_v2_open_interest_list>;

// Values are floats whatever their spelling: 12 is written as 12.0 and 1e6 as 1000000.0.
std::vector<Case> open_interest_cases() {
  // A map where a list is expected fails at column 0, before any character is consumed, whereas a
  // wrong scalar is reported at its last character, as null is at column 4.
  return {
      {"one", kInterest, R"({"condition_id":"0xc","value":12})",
       R"({"condition_id":"0xc","value":12.0})"},
      {"array_form", kInterest, R"(["0xc",1.5])", R"({"condition_id":"0xc","value":1.5})"},
      // Without a market filter the service sends one GLOBAL row.
      {"global_row", kInterestList, R"([{"condition_id":"GLOBAL","value":1e6}])",
       R"([{"condition_id":"GLOBAL","value":1000000.0}])"},
      {"list_empty", kInterestList, "[]", "[]"},
      {"list_in_order", kInterestList, R"([["a",1],{"value":2,"condition_id":"b"}])",
       R"([{"condition_id":"a","value":1.0},{"condition_id":"b","value":2.0}])"},
      {"one_record_instead_of_a_list", kInterestList, R"({"condition_id":"a","value":1})",
       "error: invalid type: map, expected a sequence at line 1 column 0"},
      {"list_null", kInterestList, "null",
       "error: invalid type: null, expected a sequence at line 1 column 4"},
      {"without_condition_id", kInterest, R"({"value":1})",
       "error: missing field `condition_id` at line 1 column 11"},
      {"value_text", kInterest, R"({"value":"1"})",
       "error: invalid type: string \"1\", expected f64 at line 1 column 12"},
      {"condition_id_null", kInterest, R"({"condition_id":null})",
       "error: invalid type: null, expected a string at line 1 column 20"},
      {"one_value", kInterest, R"(["a"])",
       "error: invalid length 1, expected struct OpenInterest with 2 elements at line 1 "
       "column 5"},
      {"number", kInterest, "1",
       "error: invalid type: integer `1`, expected struct OpenInterest at line 1 column 1"},
  };
}
// Runs single records and lists through the same suite, as the reader to use travels with each
// case.
INSTANTIATE_TEST_SUITE_P(OpenInterest, DataV2MarketReading,
                         ::testing::ValuesIn(open_interest_cases()), case_name);

// ---- LiveVolume and ConditionVolume ------------------------------------------------

constexpr Run kLive = run<read_v2_live_volume>;
// Reads one entry on its own, so its errors can be checked without the surrounding conditions
// list.
constexpr Run kCondition = run<read_condition_volume>;

// The names taker_volume and taker_volume_total belong to different levels. Using one in place of
// the other makes it an undeclared key, which is skipped, and the error is the missing field at
// the closing brace: column 34 for the total, 43 for the entry.
std::vector<Case> live_volume_cases() {
  // The first failure ends the reading. In entry_fails the second entry lacks its volume, so the
  // error is at that entry's closing brace, column 43, and the absent total is not reported.
  return {
      {"two_markets_in_both_forms", kLive,
       R"({"conditions":[{"condition_id":"a","taker_volume":1},["b",2.5]],)"
       R"("taker_volume_total":3.5})",
       R"({"conditions":[{"condition_id":"a","taker_volume":1.0},)"
       R"({"condition_id":"b","taker_volume":2.5}],"taker_volume_total":3.5})"},
      // Nothing relates the total to the entries.
      {"no_entries", kLive, R"({"conditions":[],"taker_volume_total":9})",
       R"({"conditions":[],"taker_volume_total":9.0})"},
      {"array_form", kLive, R"([[["a",1]],1])",
       R"({"conditions":[{"condition_id":"a","taker_volume":1.0}],"taker_volume_total":1.0})"},
      {"null", kLive, "null",
       "error: invalid type: null, expected struct LiveVolume at line 1 column 4"},
      {"array_with_only_the_entries", kLive, R"([[["a",1]]])",
       "error: invalid length 1, expected struct LiveVolume with 2 elements at line 1 "
       "column 11"},
      {"without_conditions", kLive, R"({"taker_volume_total":1})",
       "error: missing field `conditions` at line 1 column 24"},
      {"conditions_null", kLive, R"({"conditions":null})",
       "error: invalid type: null, expected a sequence at line 1 column 18"},
      {"taker_volume_instead_of_the_total", kLive, R"({"conditions":[],"taker_volume":1})",
       "error: missing field `taker_volume_total` at line 1 column 34"},
      {"entry_fails", kLive, R"({"conditions":[["a",1],{"condition_id":"b"}]})",
       "error: missing field `taker_volume` at line 1 column 43"},
      {"entry_a_number", kLive, R"({"conditions":[7]})",
       "error: invalid type: integer `7`, expected struct ConditionVolume at line 1 column 16"},
      {"condition_total_instead_of_volume", kCondition,
       R"({"condition_id":"a","taker_volume_total":1})",
       "error: missing field `taker_volume` at line 1 column 43"},
      {"condition_empty_object", kCondition, "{}",
       "error: missing field `condition_id` at line 1 column 2"},
      {"condition_one_value", kCondition, R"(["a"])",
       "error: invalid length 1, expected struct ConditionVolume with 2 elements at line 1 "
       "column 5"},
  };
}
// Covers both LiveVolume and ConditionVolume; the case names starting with "condition_" tell the
// entry cases apart, save for conditions_null, which reads the outer record.
INSTANTIATE_TEST_SUITE_P(LiveVolume, DataV2MarketReading,
                         ::testing::ValuesIn(live_volume_cases()), case_name);

// ---- Readers and classes ---------------------------------------------------------

TEST(DataV2MarketReader, FieldsHoldTheReadValues) {
  // Spelled out again because the row in meta_holder_cases is local to that function.
  const std::string body = R"({"holders":[)" + kHolder + R"(],"token_id":"77"})";
  json::Reader r(body);
  auto m = read_meta_holder(r);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->token_id, "77");
  ASSERT_EQ(m->holders.size(), 1u);
  EXPECT_EQ(m->holders[0].proxy_wallet, "0xw");
  EXPECT_FALSE(m->holders[0].avg_price.has_value());

  // The blanks and the comma around the array are deliberate: a reader must skip leading blanks
  // and leave alone what follows its value, as it does when called in the middle of a larger text.
  const std::string live = R"( [[["a",1]],2] ,)";
  json::Reader lr(live);
  auto v = read_v2_live_volume(lr);
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_EQ(v->conditions.size(), 1u);
  EXPECT_EQ(v->conditions[0].condition_id, "a");
  EXPECT_EQ(v->conditions[0].taker_volume, 1.0);
  EXPECT_EQ(v->taker_volume_total, 2.0);
  // The text has 16 characters and the array's closing bracket is the 14th, so the offset is 14
  // and the last blank and the comma are still unread.
  EXPECT_EQ(lr.offset(), live.size() - 2);

  // Negative seconds are accepted, and the smallest i64 must arrive exact, which it would not if
  // it were negated after being read as a positive i64.
  const std::string point = "[0.25,-60,-9223372036854775808]";
  json::Reader pr(point);
  auto p = read_price_point(pr);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->price, 0.25);
  EXPECT_EQ(p->resolution_seconds, -60);
  EXPECT_EQ(p->timestamp, std::numeric_limits<std::int64_t>::min());
}

TEST(DataV2MarketNesting, HoldersTakeLevelsOfTheirOwn) {
  using test_util::read_with_levels_taken;
  // The row, its list of holders and each holder take one level each.
  const std::string row = R"({"holders":[)" + kHolder + R"(],"token_id":"77"})";
  // With 124 levels taken, the row is level 125, the list 126 and the holder 127, which is the
  // deepest that still reads.
  EXPECT_EQ(read_with_levels_taken<read_meta_holder>(124, row), "read");
  // One more level taken makes the holder level 128. The row and its list still open, and the
  // error falls on the holder's opening brace, the character after the 12 of {"holders":[.
  EXPECT_EQ(read_with_levels_taken<read_meta_holder>(125, row),
            "error: recursion limit exceeded at line 1 column 13");
}

// Compares the class name followed by its keys in order, so renaming, adding or moving a key shows
// up here.
TEST(DataV2MarketClasses, ShowEveryKeyUnderItsName) {
  // The parentheses around the vector are needed: without them the preprocessor would split the
  // macro's arguments at the commas inside the braces.
  EXPECT_EQ(python_class<MetaHolder>(),
            (std::vector<std::string>{"MetaHolder", "holders", "token_id"}));
  EXPECT_EQ(python_class<PricePoint>(),
            (std::vector<std::string>{"PricePoint", "price", "resolution_seconds", "timestamp"}));
  EXPECT_EQ(python_class<OpenInterest>(),
            (std::vector<std::string>{"OpenInterest", "condition_id", "value"}));
  EXPECT_EQ(python_class<LiveVolume>(),
            (std::vector<std::string>{"LiveVolume", "conditions", "taker_volume_total"}));
}

// JSON has no spelling for infinity or NaN, so null is written although these fields are required.
TEST(DataV2MarketWriting, FloatsNotFiniteAreNull) {
  LiveVolume v;
  // The braces fill the entry by position, condition_id first and taker_volume second.
  v.conditions.push_back({"a", std::numeric_limits<double>::infinity()});
  v.taker_volume_total = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(json::to_compact(json::to_value(v)),
            R"({"conditions":[{"condition_id":"a","taker_volume":null}],)"
            R"("taker_volume_total":null})");
  // Negative infinity gets the same treatment as the positive one above.
  OpenInterest oi{"c", -std::numeric_limits<double>::infinity()};
  EXPECT_EQ(json::to_compact(json::to_value(oi)), R"({"condition_id":"c","value":null})");
}

}  // namespace
}  // namespace veltrane::data::v2
