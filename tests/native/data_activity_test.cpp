// The trading-data service's first-generation activity record. Each case
// reads one answer (a JSON array of activity entries) and shows the compact
// JSON of what the writer makes of it (the whole answer, or one member of
// its first entry), or the error with its position; every case is run
// through both readings (into records, then written; and in one pass into
// the value).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "data/records/activity.hpp"
#include "data_records_util.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace veltrane::data {
namespace {

using namespace test_util;

using Feed = std::vector<Activity>;

// Each key is a named array because a string literal cannot be a template argument, while an array
// with static storage can. The spelling must be the JSON key, not the record's field name, as it
// picks the member out of the written value.
constexpr char kTypeKey[] = "type";
constexpr char kSideKey[] = "side";
constexpr char kPriceKey[] = "price";
constexpr char kSizeKey[] = "size";
constexpr char kTimestampKey[] = "timestamp";
constexpr char kOutcomeIndexKey[] = "outcomeIndex";

// Without a key the whole array is compared, so this is the runner for cases about the shape of an
// answer or an entry. The keyed runners below let a case state one member's text instead of all
// twenty.
constexpr Run kList = run<Feed>;
constexpr Run kType = run<Feed, kTypeKey>;
constexpr Run kSide = run<Feed, kSideKey>;
constexpr Run kPrice = run<Feed, kPriceKey>;
constexpr Run kSize = run<Feed, kSizeKey>;
constexpr Run kTimestamp = run<Feed, kTimestampKey>;
constexpr Run kOutcomeIndex = run<Feed, kOutcomeIndexKey>;

// Every member of an entry, in declaration order.
constexpr Member kActivity[] = {
    {"proxyWallet", R"("0xw")"},
    {"timestamp", "1700000000"},
    {"conditionId", R"("0xc")"},
    {"type", R"("TRADE")"},
    {"size", "2"},
    {"usdcSize", "1.5"},
    {"transactionHash", R"("0xh")"},
    {"price", "0.75"},
    {"asset", R"("a1")"},
    {"side", R"("BUY")"},
    {"outcomeIndex", "1"},
    {"title", R"("T")"},
    {"slug", R"("s")"},
    {"icon", R"("i.png")"},
    {"outcome", R"("Yes")"},
    {"name", R"("n")"},
    {"pseudonym", R"("p")"},
    {"bio", R"("b")"},
    {"profileImage", R"("pi")"},
    {"profileImageOptimized", R"("po")"},
};
// These fourteen may be absent or null; the other six of the twenty must be present. The backing
// array of a namespace-scope initializer_list lives as long as the list itself, so passing it to
// the helpers by value is fine.
const std::initializer_list<std::string_view> kOptionalKeys = {
    "transactionHash", "price", "asset", "side", "outcomeIndex", "title", "slug",
    "icon", "outcome", "name", "pseudonym", "bio", "profileImage", "profileImageOptimized"};

// Written keys come out in alphabetical order, not in the order of declaration or of the body. The
// float member size is read from 2 and written as 2.0, while the integer timestamp keeps no
// fraction. The enclosing brackets are left to the cases, so the same text can serve answers with
// one or two entries.
const std::string kFullWritten =
    R"({"asset":"a1","bio":"b","conditionId":"0xc","icon":"i.png","name":"n",)"
    R"("outcome":"Yes","outcomeIndex":1,"price":0.75,"profileImage":"pi",)"
    R"("profileImageOptimized":"po","proxyWallet":"0xw","pseudonym":"p","side":"BUY",)"
    R"("size":2.0,"slug":"s","timestamp":1700000000,"title":"T","transactionHash":"0xh",)"
    R"("type":"TRADE","usdcSize":1.5})";
// An absent optional member is written as null and not left out, so this text has the same twenty
// keys as the full one. The two-entry case swaps TRADE for SPLIT here by search, which relies on
// TRADE occurring in this text.
const std::string kRequiredWritten =
    R"({"asset":null,"bio":null,"conditionId":"0xc","icon":null,"name":null,)"
    R"("outcome":null,"outcomeIndex":null,"price":null,"profileImage":null,)"
    R"("profileImageOptimized":null,"proxyWallet":"0xw","pseudonym":null,"side":null,)"
    R"("size":2.0,"slug":null,"timestamp":1700000000,"title":null,"transactionHash":null,)"
    R"("type":"TRADE","usdcSize":1.5})";

// One entry with `first` in front of (or in place of) its members, and the
// keys of `dropped` left out, as a one-element answer.
std::string entry(std::initializer_list<Member> first = {},
                  std::initializer_list<std::string_view> dropped = {}) {
  // The error columns in the cases count from this bracket as column 1. A member given in `first`
  // therefore has its key's opening quote at column 3: in [{"size":"2" the key ends at column 8,
  // the colon is 9 and the text value ends at 12, the column expected for size_text. Adding
  // whitespace or moving `first` would shift those positions.
  return "[" + object_text(kActivity, first, dropped) + "]";
}

std::string snake_case_entry() {
  // The base is an empty span, so these six are the only members. They stand for the six required
  // ones, all present but under other names, which makes the first required key the one reported
  // missing.
  return "[" +
         object_text(std::span<const Member>(),
                     {{"proxy_wallet", R"("0xw")"},
                      {"timestamp", "1"},
                      {"condition_id", R"("0xc")"},
                      {"activity_type", R"("TRADE")"},
                      {"size", "1"},
                      {"usdc_size", "1"}}) +
         "]";
}

// The positional form lists the first `count` values without keys. With 6 values they take 31
// characters plus 5 commas; two opening brackets and the inner closing one bring that bracket to
// column 39, where the length error is reported. With 20 values the last one ends at column 106,
// so an inserted comma sits at 107 and whatever follows it at 108.
std::string entry_array(std::size_t count) { return "[" + array_text(kActivity, count) + "]"; }

// The three instantiations below share this fixture, so a new table of cases gets both readings
// without further code.
class DataActivityReading : public ::testing::TestWithParam<Case> {};

// The second argument of the runner selects the reading: false goes through the records, true
// straight into the value. Both tests compare with the same expected text, so the two paths must
// agree on the output as well as on the wording and column of an error.
TEST_P(DataActivityReading, IntoRecordsThenWritten) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body, false), c.expected) << "body: " << c.body;
}

TEST_P(DataActivityReading, InOnePass) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body, true), c.expected) << "body: " << c.body;
}

std::vector<Case> record_cases() {
  // The same members back to front must give the same written text, which shows that keyed entries
  // are matched by name and not by position.
  std::vector<Member> reversed(std::rbegin(kActivity), std::rend(kActivity));
  // A duplicate is reported at the end of the repeated key, before its value is read: in
  // [{"type":"TRADE","type":1 that key ends at column 23, and the wrongly typed 1 is never
  // mentioned. A null counts as a first occurrence, as the bio case shows. Undeclared keys may
  // repeat and hold anything. Missing members are found only at the entry's closing brace, and the
  // earliest declared one is named: the full entry closes at column 324, and dropping timestamp
  // (23 characters) and size (9) gives 292.
  return {
      {"empty_answer", kList, "[]", "[]"},
      {"every_member", kList, entry(), "[" + kFullWritten + "]"},
      {"members_in_reverse_order", kList, "[" + object_text(reversed) + "]",
       "[" + kFullWritten + "]"},
      {"only_the_six_required_members", kList, entry({}, kOptionalKeys),
       "[" + kRequiredWritten + "]"},
      {"undeclared_members_skipped_and_repeated", kList,
       entry({{"x", "1"}, {"x", R"([{"deep":[[null]]}])"}, {"usdc_size", R"("u")"}}),
       "[" + kFullWritten + "]"},
      {"two_entries_keep_their_order", kList,
       "[" + object_text(kActivity, {{"type", R"("SPLIT")"}}, kOptionalKeys) + "," +
           object_text(kActivity, {}, kOptionalKeys) + "]",
       "[" + std::string(kRequiredWritten).replace(kRequiredWritten.find("TRADE"), 5, "SPLIT") +
           "," + kRequiredWritten + "]"},
      {"array_form_of_20", kList, entry_array(20), "[" + kFullWritten + "]"},
      {"array_form_of_19", kList, entry_array(19),
       "error: invalid length 19, expected struct Activity with 20 elements at line 1 column 102"},
      {"array_form_of_6", kList, entry_array(6),
       "error: invalid length 6, expected struct Activity with 20 elements at line 1 column 39"},
      {"array_form_of_21", kList,
       "[" + array_text(kActivity, 20).insert(array_text(kActivity, 20).size() - 1, ",null") + "]",
       "error: trailing characters at line 1 column 108"},
      {"array_form_with_a_trailing_comma", kList,
       "[" + array_text(kActivity, 20).insert(array_text(kActivity, 20).size() - 1, ",") + "]",
       "error: trailing comma at line 1 column 108"},
      // The snake_case names are keys the record does not declare.
      {"snake_case_keys_are_undeclared", kList, snake_case_entry(),
       "error: missing field `proxyWallet` at line 1 column 105"},
      {"missing_timestamp_and_size", kList, entry({}, {"timestamp", "size"}),
       "error: missing field `timestamp` at line 1 column 292"},
      {"missing_type", kList, entry({}, {"type"}),
       "error: missing field `type` at line 1 column 309"},
      {"missing_usdc_size", kList, entry({}, {"usdcSize"}),
       "error: missing field `usdcSize` at line 1 column 309"},
      {"duplicate_bio_after_null", kList, entry({{"bio", "null"}, {"bio", R"("b")"}}),
       "error: duplicate field `bio` at line 1 column 18"},
      {"duplicate_type", kList, entry({{"type", R"("TRADE")"}, {"type", "1"}}),
       "error: duplicate field `type` at line 1 column 23"},
      {"element_null", kList, "[null]",
       "error: invalid type: null, expected struct Activity at line 1 column 5"},
      {"element_string", kList, R"(["a"])",
       "error: invalid type: string \"a\", expected struct Activity at line 1 column 4"},
      {"element_number", kList, "[7]",
       "error: invalid type: integer `7`, expected struct Activity at line 1 column 2"},
      {"element_float", kList, "[1.5]",
       "error: invalid type: floating point `1.5`, expected struct Activity at line 1 column 4"},
      {"one_bad_element_fails_the_answer", kList, "[" + object_text(kActivity) + ",true]",
       "error: invalid type: boolean `true`, expected struct Activity at line 1 column 329"},
      {"proxy_wallet_number", kList, entry({{"proxyWallet", "1"}}),
       "error: invalid type: integer `1`, expected a string at line 1 column 17"},
      {"asset_number", kList, entry({{"asset", "1"}}),
       "error: invalid type: integer `1`, expected a string at line 1 column 11"},
      {"title_null_is_absent", kList,
       entry({{"title", "null"}, {"transactionHash", "null"}, {"outcome", "null"}}),
       R"([{"asset":"a1","bio":"b","conditionId":"0xc","icon":"i.png","name":"n",)"
       R"("outcome":null,"outcomeIndex":1,"price":0.75,"profileImage":"pi",)"
       R"("profileImageOptimized":"po","proxyWallet":"0xw","pseudonym":"p","side":"BUY",)"
       R"("size":2.0,"slug":"s","timestamp":1700000000,"title":null,"transactionHash":null,)"
       R"("type":"TRADE","usdcSize":1.5}])"},
  };
}
// GoogleTest requires the generated names to be unique within one instantiation and made of
// letters, digits and underscores, so keep to that when naming a case.
INSTANTIATE_TEST_SUITE_P(Record, DataActivityReading, ::testing::ValuesIn(record_cases()),
                         case_name);

std::vector<Case> value_cases() {
  // The range cases sit on the edges: 4294967295 is the largest 32-bit unsigned value and one more
  // fails, and 9223372036854775808 is one above the largest signed 64-bit value. Integers are
  // accepted for float members, but 1.5 and even 1e0 are refused for integer ones, since the
  // notation makes them floating point. Numbers in quotes are not converted.
  return {
      {"size_integer_is_a_float", kSize, entry({{"size", "2"}}), "2.0"},
      {"size_text", kSize, entry({{"size", R"("2")"}}),
       "error: invalid type: string \"2\", expected f64 at line 1 column 12"},
      {"price_null", kPrice, entry({{"price", "null"}}), "null"},
      {"price_left_out", kPrice, entry({}, {"price"}), "null"},
      {"price_integer", kPrice, entry({{"price", "1"}}), "1.0"},
      {"price_text", kPrice, entry({{"price", R"("0.5")"}}),
       "error: invalid type: string \"0.5\", expected f64 at line 1 column 15"},
      {"timestamp_negative", kTimestamp, entry({{"timestamp", "-5"}}), "-5"},
      {"timestamp_fraction", kTimestamp, entry({{"timestamp", "1.5"}}),
       "error: invalid type: floating point `1.5`, expected i64 at line 1 column 17"},
      {"timestamp_above_the_range", kTimestamp, entry({{"timestamp", "9223372036854775808"}}),
       "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 33"},
      {"timestamp_null", kTimestamp, entry({{"timestamp", "null"}}),
       "error: invalid type: null, expected i64 at line 1 column 18"},
      {"outcome_index_null", kOutcomeIndex, entry({{"outcomeIndex", "null"}}), "null"},
      {"outcome_index_largest", kOutcomeIndex, entry({{"outcomeIndex", "4294967295"}}),
       "4294967295"},
      {"outcome_index_negative", kOutcomeIndex, entry({{"outcomeIndex", "-1"}}),
       "error: invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {"outcome_index_above_the_range", kOutcomeIndex, entry({{"outcomeIndex", "4294967296"}}),
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {"outcome_index_exponent", kOutcomeIndex, entry({{"outcomeIndex", "1e0"}}),
       "error: invalid type: floating point `1.0`, expected u32 at line 1 column 20"},
      // The side is the service's text, whatever it is.
      {"side_upper_case", kSide, entry({{"side", R"("BUY")"}}), R"("BUY")"},
      {"side_lower_case", kSide, entry({{"side", R"("sell")"}}), R"("sell")"},
      {"side_other_text", kSide, entry({{"side", R"(" Hold ")"}}), R"(" Hold ")"},
      {"side_empty", kSide, entry({{"side", R"("")"}}), R"("")"},
      {"side_null", kSide, entry({{"side", "null"}}), "null"},
      {"side_number", kSide, entry({{"side", "1"}}),
       "error: invalid type: integer `1`, expected a string at line 1 column 10"},
  };
}
INSTANTIATE_TEST_SUITE_P(Values, DataActivityReading, ::testing::ValuesIn(value_cases()),
                         case_name);

// The type: each of the twelve names, other names as UNKNOWN; null and
// other kinds of value are no type at all.
std::vector<Case> type_cases() {
  std::vector<Case> cases;
  for (std::string_view name :
       {"TRADE", "SPLIT", "MERGE", "REDEEM", "REWARD", "CONVERSION", "DEPOSIT", "WITHDRAWAL",
        "YIELD", "MAKER_REBATE", "REFERRAL_REWARD", "TAKER_REBATE"}) {
    // The quoted name serves as both the input value and the expected output, so each name has to
    // survive the round trip unchanged.
    const std::string text = "\"" + std::string(name) + "\"";
    cases.push_back({"name_" + std::string(name), kType, entry({{"type", text}}), text});
  }
  // Matching is case-sensitive, and an unmatched name is written as UNKNOWN, so its own text is
  // lost. The object form is a single member whose key is the name and whose value is null; a
  // second member fails at the comma, column 23. A value that is neither text nor object fails at
  // its first character, column 10, unlike a null timestamp, which is reported at its last.
  const std::vector<Case> others = {
      {"lower_case_is_unknown", kType, entry({{"type", R"("trade")"}}), R"("UNKNOWN")"},
      {"other_name_is_unknown", kType, entry({{"type", R"("TIP")"}}), R"("UNKNOWN")"},
      {"name_spelt_unknown", kType, entry({{"type", R"("UNKNOWN")"}}), R"("UNKNOWN")"},
      {"empty_name_is_unknown", kType, entry({{"type", R"("")"}}), R"("UNKNOWN")"},
      {"object_form", kType, entry({{"type", R"({"MERGE":null})"}}), R"("MERGE")"},
      {"object_form_other_name", kType, entry({{"type", R"({"merge":null})"}}),
       R"("UNKNOWN")"},
      {"object_form_value_not_null", kType, entry({{"type", R"({"MERGE":"x"})"}}),
       "error: invalid type: string \"x\", expected unit at line 1 column 21"},
      {"object_form_second_member", kType, entry({{"type", R"({"MERGE":null,"x":null})"}}),
       "error: expected value at line 1 column 23"},
      {"null", kType, entry({{"type", "null"}}), "error: expected value at line 1 column 10"},
      {"number", kType, entry({{"type", "3"}}), "error: expected value at line 1 column 10"},
      {"boolean", kType, entry({{"type", "false"}}), "error: expected value at line 1 column 10"},
      {"array", kType, entry({{"type", "[]"}}), "error: expected value at line 1 column 10"},
  };
  // The loop's cases come first and the fixed ones follow; their names cannot clash, because the
  // loop's all begin with name_.
  cases.insert(cases.end(), others.begin(), others.end());
  return cases;
}
INSTANTIATE_TEST_SUITE_P(Type, DataActivityReading, ::testing::ValuesIn(type_cases()),
                         case_name);

TEST(DataActivityWriting, RecordFieldsHoldTheReadValues) {
  // This mixes the object form of the type, a lower-case side and two dropped optional members, so
  // that one entry exercises fields the written text cannot show directly.
  auto feed = json::from_body<Feed>(
      entry({{"type", R"({"REFERRAL_REWARD":null})"}, {"side", R"("sell")"}}, {"price", "icon"}));
  // The ASSERT forms stop the test here on failure; going on would dereference a failed result, or
  // call front() on an empty vector.
  ASSERT_TRUE(feed) << feed.error().text();
  ASSERT_EQ(feed->size(), 1u);
  const Activity& a = feed->front();
  EXPECT_EQ(a.activity_type, ActivityType::REFERRAL_REWARD);
  EXPECT_EQ(a.timestamp, 1700000000);
  // Exact comparison of floats works because 2.0 and 1.5 have exact binary forms. Keep to such
  // values when changing the sample entry.
  EXPECT_EQ(a.size, 2.0);
  EXPECT_EQ(a.usdc_size, 1.5);
  EXPECT_EQ(a.side, "sell");
  EXPECT_FALSE(a.price.has_value());
  EXPECT_FALSE(a.icon.has_value());
  EXPECT_EQ(a.outcome_index, 1u);
  EXPECT_EQ(a.profile_image_optimized, "po");
}

TEST(DataActivityWriting, NumberKindsAndTheCatchAll) {
  // The type is deliberately checked without being set: a default-constructed record is written as
  // UNKNOWN.
  Activity a;
  a.timestamp = -7;
  a.outcome_index = 0;
  const json::Value v = json::to_value(a);
  EXPECT_EQ(v.find("type")->as_string(), "UNKNOWN");
  // Signedness follows the field's type and not its value: timestamp is Int and outcomeIndex is
  // UInt even when it holds 0.
  EXPECT_EQ(v.find("timestamp")->kind(), json::Kind::Int);
  EXPECT_EQ(v.find("outcomeIndex")->kind(), json::Kind::UInt);
  EXPECT_EQ(v.find("size")->kind(), json::Kind::Float);
  EXPECT_EQ(v.find("price")->kind(), json::Kind::Null);
  // Twenty members are written although most were never set, since absent ones are kept as Null.
  EXPECT_EQ(v.as_object().size(), 20u);
}

TEST(DataActivityClasses, AttributesInOrderWithTheirKeys) {
  using V = std::vector<std::string>;
  // The list starts with the class name, then gives attributes in declaration order. Only
  // activity_type carries an explicit key, as its JSON name type is not the camelCase form of the
  // attribute, the way conditionId is of condition_id. The list ends at outcome, so name,
  // pseudonym, bio and the two profile images are read and written by the record but are not
  // attributes here.
  EXPECT_EQ(python_class<Activity>(),
            (V{"Activity", "proxy_wallet", "timestamp", "condition_id", "activity_type=type",
               "size", "usdc_size", "transaction_hash", "price", "asset", "side",
               "outcome_index", "title", "slug", "icon", "outcome"}));
}

}  // namespace
}  // namespace veltrane::data
