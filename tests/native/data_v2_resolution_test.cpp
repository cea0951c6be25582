// The resolution state of one market. Each case reads one answer and shows
// the compact JSON of what the writer makes of it (or one member of it), or
// the error with its position, through the named reader and in one pass.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "data/v2/records/resolution.hpp"
#include "data_v2_records_util.hpp"

namespace veltrane::data::v2 {
namespace {

using test_util::array_text;
using test_util::Case;
using test_util::case_name;
using test_util::Member;
using test_util::object_text;
using test_util::python_class;
using test_util::run;
using test_util::Run;

// Each table entry runs through both tests below, so one case requires the named reader and the
// one-pass reading to agree on the written JSON, or on the error text down to its column. The case
// tables pair a body with a `Run` constant and the expected text, and `resolution` builds the full
// records among the bodies from a single member table. Because every instantiation uses this
// fixture, a case name such as `null` may recur under another prefix but must be unique within its
// own.
class DataV2ResolutionReading : public ::testing::TestWithParam<Case> {};

TEST_P(DataV2ResolutionReading, ByTheNamedReader) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body, false), c.expected) << "body: " << c.body;
}

// The flag takes `run` through `json::value_from_text<R>`, with R deduced from the reader's return
// type; `run` never calls the reader itself on this path.
TEST_P(DataV2ResolutionReading, InOnePass) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body, true), c.expected) << "body: " << c.body;
}

// A string literal cannot be a template argument, so each key is a named array with static storage
// whose address can be passed as `Key`.
constexpr char kPayoutsKey[] = "payouts";
constexpr char kPriceKey[] = "price";
constexpr char kResolvedBlockKey[] = "resolved_block";
constexpr char kWasArbitratedKey[] = "was_arbitrated";

// A keyed run still reports a read error in full, because `run` checks for the error before it
// looks up the key. Cases that expect an error can therefore use this unkeyed form and lose
// nothing.
constexpr Run kOne = run<read_resolution>;
constexpr Run kList = run<read_resolution_list>;
constexpr Run kPayouts = run<read_resolution, kPayoutsKey>;
constexpr Run kPrice = run<read_resolution, kPriceKey>;
constexpr Run kResolvedBlock = run<read_resolution, kResolvedBlockKey>;
constexpr Run kWasArbitrated = run<read_resolution, kWasArbitratedKey>;

// Order matters here: the array form carries values without names, so these members must stand in
// the record's own field order, the order in which `kWritten` lists them. Swapping two rows would
// break the `nineteen_values` case.
constexpr Member kResolution[] = {
    {"condition_id", R"("0xc")"},
    {"extended_review", "false"},
    {"last_update_timestamp", R"("1700000000")"},
    {"log_index", R"("12")"},
    {"market_type", R"("binary")"},
    {"new_version_q", "true"},
    {"payouts", "[1,0]"},
    {"price", R"("1")"},
    {"proposed_price", R"("1")"},
    {"question_id", R"("0xq")"},
    {"reporter", R"("0xr")"},
    {"reproposed_price", R"("0")"},
    {"resolution_source", R"("src")"},
    {"resolved_at", R"("2026-01-01")"},
    {"resolved_block", "123"},
    {"status", R"("resolved")"},
    {"transaction_hash", R"("0xh")"},
    {"was_arbitrated", "false"},
    {"was_disputed", "true"},
};

// Compared as exact text, so key order and spacing count. Numeric text keeps its quotes
// (`log_index` is "12") while a true integer has none (`resolved_block` is 123).
const std::string kWritten =
    R"({"condition_id":"0xc","extended_review":false,"last_update_timestamp":"1700000000",)"
    R"("log_index":"12","market_type":"binary","new_version_q":true,"payouts":[1,0],)"
    R"("price":"1","proposed_price":"1","question_id":"0xq","reporter":"0xr",)"
    R"("reproposed_price":"0","resolution_source":"src","resolved_at":"2026-01-01",)"
    R"("resolved_block":123,"status":"resolved","transaction_hash":"0xh",)"
    R"("was_arbitrated":false,"was_disputed":true})";

// The seven required keys alone, and what is written of them: all 19 keys,
// the twelve optional ones null (payouts included).
const std::string kRequiredOnly =
    R"({"extended_review":false,"last_update_timestamp":"1700000000","log_index":"12",)"
    R"("new_version_q":true,"status":"resolved","transaction_hash":"0xh","was_disputed":true})";
const std::string kRequiredOnlyWritten =
    R"({"condition_id":null,"extended_review":false,"last_update_timestamp":"1700000000",)"
    R"("log_index":"12","market_type":null,"new_version_q":true,"payouts":null,"price":null,)"
    R"("proposed_price":null,"question_id":null,"reporter":null,"reproposed_price":null,)"
    R"("resolution_source":null,"resolved_at":null,"resolved_block":null,"status":"resolved",)"
    R"("transaction_hash":"0xh","was_arbitrated":null,"was_disputed":true})";

// A name in `first` that the table also has must replace the table's member, since two of the same
// name would end in a duplicate field error; `price_text_kept` relies on this. A name the table
// lacks, such as `x`, is simply added. Names in `dropped` are left out.
std::string resolution(std::initializer_list<Member> first = {},
                       std::initializer_list<std::string_view> dropped = {}) {
  return object_text(kResolution, first, dropped);
}

std::vector<Case> object_cases() {
  // Values are checked as they are met and missing keys only at the closing brace, so short bodies
  // like {"price":0.5} report the bad value rather than the absent required keys. With two keys
  // missing, the first in field order is named, not the first in `dropped`; column 371 is that
  // body's closing brace. A repeated key fails at its closing quote, column 20, before its value
  // is read, which is why the malformed `nul` changes nothing.
  return {
      {"every_member", kOne, resolution(), kWritten},
      {"required_keys_only", kOne, kRequiredOnly, kRequiredOnlyWritten},
      {"undeclared_nested_members_skipped", kOne,
       resolution({{"x", R"({"a":[1,{"b":[]}]})"}, {"y", "[[{}]]"}}), kWritten},
      {"empty_object", kOne, "{}", "error: missing field `extended_review` at line 1 column 2"},
      {"missing_status_and_extended_review", kOne,
       resolution({}, {"status", "extended_review"}),
       "error: missing field `extended_review` at line 1 column 371"},
      {"price_twice_equal", kOne, R"({"price":"1","price":"1"})",
       "error: duplicate field `price` at line 1 column 20"},
      {"price_twice_second_malformed", kOne, R"({"price":"1","price":nul)",
       "error: duplicate field `price` at line 1 column 20"},
      {"price_number", kOne, R"({"price":0.5})",
       "error: invalid type: floating point `0.5`, expected a string at line 1 column 12"},
      {"price_text_kept", kPrice, resolution({{"price", R"("0.5")"}}), R"("0.5")"},
      {"log_index_number", kOne, R"({"log_index":12})",
       "error: invalid type: integer `12`, expected a string at line 1 column 15"},
      {"status_null", kOne, R"({"status":null})",
       "error: invalid type: null, expected a string at line 1 column 14"},
      {"was_disputed_null", kOne, R"({"was_disputed":null})",
       "error: invalid type: null, expected a boolean at line 1 column 20"},
      {"was_arbitrated_null", kWasArbitrated, resolution({{"was_arbitrated", "null"}}), "null"},
      {"was_arbitrated_text", kOne, R"({"was_arbitrated":"no"})",
       "error: invalid type: string \"no\", expected a boolean at line 1 column 22"},
      {"null", kOne, "null",
       "error: invalid type: null, expected struct Resolution at line 1 column 4"},
  };
}
INSTANTIATE_TEST_SUITE_P(Object, DataV2ResolutionReading, ::testing::ValuesIn(object_cases()),
                         case_name);

// An empty list is a list, distinct from none.
std::vector<Case> payouts_cases() {
  // Elements must be integers within i64, with negatives allowed. 9223372036854775808 is one above
  // the i64 maximum and is still read as an integer, hence "invalid value" and not "invalid type".
  // Null is accepted for the whole list but not for an element. In {"payouts":[1.5]} the element
  // fills columns 13 to 15, and the error gives its last column.
  return {
      {"empty", kPayouts, resolution({{"payouts", "[]"}}), "[]"},
      {"null", kPayouts, resolution({{"payouts", "null"}}), "null"},
      {"absent", kPayouts, resolution({}, {"payouts"}), "null"},
      {"negative_kept", kPayouts, resolution({{"payouts", "[3,-1]"}}), "[3,-1]"},
      {"fraction", kOne, R"({"payouts":[1.5]})",
       "error: invalid type: floating point `1.5`, expected i64 at line 1 column 15"},
      {"null_element", kOne, R"({"payouts":[null]})",
       "error: invalid type: null, expected i64 at line 1 column 16"},
      {"text_element", kOne, R"({"payouts":["1"]})",
       "error: invalid type: string \"1\", expected i64 at line 1 column 15"},
      {"text", kOne, R"({"payouts":"1,0"})",
       "error: invalid type: string \"1,0\", expected a sequence at line 1 column 16"},
      {"element_above", kOne, R"({"payouts":[9223372036854775808]})",
       "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 31"},
  };
}
INSTANTIATE_TEST_SUITE_P(Payouts, DataV2ResolutionReading, ::testing::ValuesIn(payouts_cases()),
                         case_name);

std::vector<Case> resolved_block_cases() {
  // Two kinds of overflow give different messages. 2^63 still fits an unsigned 64-bit integer, so
  // it is an integer of invalid value; 2^64 does not, so it is read as a floating point number and
  // fails by type. A fraction of zero does not help either: `12.0` is refused although its value
  // is whole.
  return {
      {"negative", kResolvedBlock, resolution({{"resolved_block", "-1"}}), "-1"},
      {"null", kResolvedBlock, resolution({{"resolved_block", "null"}}), "null"},
      {"above", kOne, R"({"resolved_block":9223372036854775808})",
       "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 37"},
      {"whole_float", kOne, R"({"resolved_block":12.0})",
       "error: invalid type: floating point `12.0`, expected i64 at line 1 column 22"},
      {"beyond_unsigned", kOne, R"({"resolved_block":18446744073709551616})",
       "error: invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 "
       "column 38"},
      {"text", kOne, R"({"resolved_block":"12"})",
       "error: invalid type: string \"12\", expected i64 at line 1 column 22"},
  };
}
INSTANTIATE_TEST_SUITE_P(ResolvedBlock, DataV2ResolutionReading,
                         ::testing::ValuesIn(resolved_block_cases()), case_name);

std::vector<Case> array_form_cases() {
  // The 19 values take 106 characters, 18 commas and two brackets, 126 in all. The columns
  // expected below follow from that length and move whenever a value in the table changes its
  // width.
  const std::string full = array_text(kResolution, 19);
  // The array form has no way to leave a value out, so an absent optional is written as null in
  // its place. Inserting at `size() - 1` lands just before the closing bracket: the extra comma
  // takes column 126, and the reader stops at column 127, on the `0` or on the bracket. Eighteen
  // values give 102 + 17 + 2 = 121 characters, so the length error falls on the closing bracket.
  return {
      {"nineteen_values", kOne, full, kWritten},
      {"optional_values_null", kOne,
       R"([null,false,"1700000000","12",null,true,null,null,null,null,null,null,null,null,)"
       R"(null,"resolved","0xh",null,true])",
       kRequiredOnlyWritten},
      {"eighteen_values", kOne, array_text(kResolution, 18),
       "error: invalid length 18, expected struct Resolution with 19 elements at line 1 "
       "column 121"},
      {"empty", kOne, "[]",
       "error: invalid length 0, expected struct Resolution with 19 elements at line 1 column 2"},
      {"twenty_values", kOne, std::string(full).insert(full.size() - 1, ",0"),
       "error: trailing characters at line 1 column 127"},
      {"trailing_comma_after_the_last", kOne, std::string(full).insert(full.size() - 1, ","),
       "error: trailing comma at line 1 column 127"},
      {"cut_off", kOne, std::string(full, 0, full.size() - 1),
       "error: EOF while parsing a list at line 1 column 125"},
  };
}
INSTANTIATE_TEST_SUITE_P(ArrayForm, DataV2ResolutionReading,
                         ::testing::ValuesIn(array_form_cases()), case_name);

std::vector<Case> list_cases() {
  // One bad element fails the whole list, even after a good one. The required-only record is 165
  // characters long, so with the bracket and comma around it `null` fills columns 168 to 171. An
  // empty list is valid, whereas null is not a list.
  return {
      {"empty", kList, "[]", "[]"},
      {"in_order", kList, "[" + resolution() + "," + kRequiredOnly + "]",
       "[" + kWritten + "," + kRequiredOnlyWritten + "]"},
      {"null_element", kList, "[" + kRequiredOnly + ",null]",
       "error: invalid type: null, expected struct Resolution at line 1 column 171"},
      {"null", kList, "null", "error: invalid type: null, expected a sequence at line 1 column 4"},
  };
}
INSTANTIATE_TEST_SUITE_P(List, DataV2ResolutionReading, ::testing::ValuesIn(list_cases()),
                         case_name);

TEST(DataV2ResolutionReader, FieldsHoldTheReadValues) {
  // One body covers both sides of an optional: `payouts` is present but empty, `reporter` is
  // absent.
  const std::string body = resolution({{"payouts", "[]"}}, {"reporter"});
  json::Reader r(body);
  auto res = read_resolution(r);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->condition_id, "0xc");
  EXPECT_FALSE(res->extended_review);
  EXPECT_EQ(res->last_update_timestamp, "1700000000");
  // Asserted rather than expected, because the next line dereferences the optional.
  ASSERT_TRUE(res->payouts.has_value());
  EXPECT_TRUE(res->payouts->empty());
  EXPECT_FALSE(res->reporter.has_value());
  EXPECT_EQ(res->resolved_block, 123);
  // Null is also a legal reading of this member, so the comparison with `false` requires a value
  // that was actually read.
  EXPECT_EQ(res->was_arbitrated, false);
  EXPECT_TRUE(res->was_disputed);
  // The reader stops right after the closing brace. `finish` is not called here, so this shows
  // that the record alone used up the body.
  EXPECT_EQ(r.offset(), body.size());
}

TEST(DataV2ResolutionClasses, ShowEveryKeyUnderItsName) {
  // The first entry is the class name; the 19 keys follow in the same order as in the written
  // JSON.
  EXPECT_EQ(python_class<Resolution>(),
            (std::vector<std::string>{
                "Resolution", "condition_id", "extended_review", "last_update_timestamp",
                "log_index", "market_type", "new_version_q", "payouts", "price",
                "proposed_price", "question_id", "reporter", "reproposed_price",
                "resolution_source", "resolved_at", "resolved_block", "status",
                "transaction_hash", "was_arbitrated", "was_disputed"}));
}

}  // namespace
}  // namespace veltrane::data::v2
