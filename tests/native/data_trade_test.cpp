// The trading-data service's first-generation trade record and the two
// enumerations of its first-generation records. Each case reads one answer
// (a JSON array of trades) and shows the compact JSON of what the writer
// makes of it (the whole answer, or one member of its first trade), or the
// error with its position; every case is run through both readings (into
// records, then written; and in one pass into the value).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/records/trade.hpp"
#include "data_records_util.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace veltrane::data {
namespace {

using namespace test_util;

using Trades = std::vector<Trade>;

// These are passed to run as template arguments. A string literal may not be one, but an array
// with static storage may, so each key gets a name here.
constexpr char kSideKey[] = "side";
constexpr char kSizeKey[] = "size";
constexpr char kTimestampKey[] = "timestamp";
constexpr char kOutcomeIndexKey[] = "outcomeIndex";
constexpr char kIconKey[] = "icon";

// With no key, run shows the whole answer. The ones below show one member of the first trade,
// which keeps the expected text short: for a size of 12, kSize gives 12.0. An error in another
// member is still shown, because the whole answer is read before the member is looked up.
constexpr Run kList = run<Trades>;
constexpr Run kSide = run<Trades, kSideKey>;
constexpr Run kSize = run<Trades, kSizeKey>;
constexpr Run kTimestamp = run<Trades, kTimestampKey>;
constexpr Run kOutcomeIndex = run<Trades, kOutcomeIndexKey>;
constexpr Run kIcon = run<Trades, kIconKey>;

// Every member of a trade, in declaration order.
constexpr Member kTrade[] = {
    {"proxyWallet", R"("0xw")"},
    {"side", R"("BUY")"},
    {"asset", R"("a1")"},
    {"conditionId", R"("0xc")"},
    {"size", "12"},
    {"price", "0.5"},
    {"timestamp", "1700000000"},
    {"title", R"("T")"},
    {"slug", R"("s")"},
    {"icon", R"("i.png")"},
    {"eventSlug", R"("e")"},
    {"outcome", R"("Yes")"},
    {"outcomeIndex", "1"},
    {"name", R"("n")"},
    {"pseudonym", R"("p")"},
    {"bio", R"("b")"},
    {"profileImage", R"("pi")"},
    {"profileImageOptimized", R"("po")"},
    {"transactionHash", R"("0xh")"},
};
// Used in two ways, to leave these members out and to set them to null. Both must give
// kRequiredWritten, so the list and that text have to change together. Declaring the list as a
// variable keeps its underlying array alive as long as the list itself.
const std::initializer_list<std::string_view> kOptionalKeys = {
    "icon", "eventSlug", "name", "pseudonym", "bio", "profileImage", "profileImageOptimized",
    "transactionHash"};

// What kTrade becomes when written. Keys come out sorted by name, not in declaration order, and
// size, sent as 12, comes out as 12.0 because it is a floating-point member.
const std::string kFullWritten =
    R"({"asset":"a1","bio":"b","conditionId":"0xc","eventSlug":"e","icon":"i.png","name":"n",)"
    R"("outcome":"Yes","outcomeIndex":1,"price":0.5,"profileImage":"pi",)"
    R"("profileImageOptimized":"po","proxyWallet":"0xw","pseudonym":"p","side":"BUY",)"
    R"("size":12.0,"slug":"s","timestamp":1700000000,"title":"T","transactionHash":"0xh"})";
// The same trade with no optional member given. They are written as null, not left out, so the
// output has the same 19 keys.
const std::string kRequiredWritten =
    R"({"asset":"a1","bio":null,"conditionId":"0xc","eventSlug":null,"icon":null,"name":null,)"
    R"("outcome":"Yes","outcomeIndex":1,"price":0.5,"profileImage":null,)"
    R"("profileImageOptimized":null,"proxyWallet":"0xw","pseudonym":null,"side":"BUY",)"
    R"("size":12.0,"slug":"s","timestamp":1700000000,"title":"T","transactionHash":null})";

// One trade with `first` in front of (or in place of) its members, and the
// keys of `dropped` left out, as a one-element answer.
std::string trade(std::initializer_list<Member> first = {},
                  std::initializer_list<std::string_view> dropped = {}) {
  // object_text puts the members of first at the front and keeps repeats among them, so a changed
  // value sits near the start and its error column stays small: in [{"size":"12" the text ends at
  // column 13. Passing one key twice is how the duplicate cases are made.
  return "[" + object_text(kTrade, first, dropped) + "]";
}

// Members from last to first. The expected output is the same as for the declared order, which
// shows that the object form is read by key, not by place.
std::string reversed_trade() {
  std::vector<Member> members(std::rbegin(kTrade), std::rend(kTrade));
  return "[" + object_text(members) + "]";
}

// The array form carries no keys, so the place of a value decides its member, and kTrade's order
// matters here. A count of 18 leaves out only transactionHash.
std::string trade_array(std::size_t count) { return "[" + array_text(kTrade, count) + "]"; }

std::string all_optionals_null() {
  std::vector<Member> members(std::begin(kTrade), std::end(kTrade));
  for (Member& m : members)
    if (std::find(kOptionalKeys.begin(), kOptionalKeys.end(), m.key) != kOptionalKeys.end())
      m.value = "null";
  return "[" + object_text(members) + "]";
}

class DataTradeReading : public ::testing::TestWithParam<Case> {};

TEST_P(DataTradeReading, IntoRecordsThenWritten) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body, false), c.expected) << "body: " << c.body;
}

// The expected text is shared with the test above, error position included, so a change to one
// reading that moves a message or a column shows up as a failure in one of the two.
TEST_P(DataTradeReading, InOnePass) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body, true), c.expected) << "body: " << c.body;
}

// Columns count from 1 on a single line. The full trade's closing brace is at column 310, and a
// missing field is noticed only at that brace: without side and asset the body loses 12 + 12
// characters and two commas, giving 284. Editing kTrade therefore moves many of the expected
// columns.
std::vector<Case> record_cases() {
  return {
      {"empty_answer", kList, "[]", "[]"},
      {"every_member", kList, trade(), "[" + kFullWritten + "]"},
      {"members_in_reverse_order", kList, reversed_trade(), "[" + kFullWritten + "]"},
      {"only_the_required_members", kList, trade({}, kOptionalKeys), "[" + kRequiredWritten + "]"},
      {"optional_members_null", kList, all_optionals_null(), "[" + kRequiredWritten + "]"},
      {"undeclared_members_skipped", kList,
       trade({{"id", "7"}, {"extra", R"({"a":[1,{"b":null}],"c":"d"})"}, {"id", "[]"}}),
       "[" + kFullWritten + "]"},
      {"two_trades_keep_their_order", kList,
       "[" + object_text(kTrade, {}, kOptionalKeys) + "," +
           object_text(kTrade, {{"side", R"("SELL")"}, {"size", "1.25"}}, kOptionalKeys) + "]",
       "[" + kRequiredWritten + "," +
           R"({"asset":"a1","bio":null,"conditionId":"0xc","eventSlug":null,"icon":null,)"
           R"("name":null,"outcome":"Yes","outcomeIndex":1,"price":0.5,"profileImage":null,)"
           R"("profileImageOptimized":null,"proxyWallet":"0xw","pseudonym":null,)"
           R"("side":"SELL","size":1.25,"slug":"s","timestamp":1700000000,"title":"T",)"
           R"("transactionHash":null}])"},
      {"escaped_key_is_the_key", kIcon, trade({{"\\u0069con", R"("x")"}}, {"icon"}), R"("x")"},
      // The escaped key is the key: given with the key itself, it is a repeat.
      {"escaped_key_repeats_the_key", kIcon, trade({{"\\u0069con", R"("x")"}}),
       "error: duplicate field `icon` at line 1 column 158"},
      {"escaped_text_is_unescaped", kIcon, trade({{"icon", R"("a\"b\u00e9\n")"}}),
       R"("a\"bé\n")"},
      {"empty_text_is_a_value", kIcon, trade({{"icon", R"("")"}}), R"("")"},
      {"array_form_of_19", kList, trade_array(19), "[" + kFullWritten + "]"},
      {"array_form_of_18", kList, trade_array(18),
       "error: invalid length 18, expected struct Trade with 19 elements at line 1 column 93"},
      {"empty_array_form", kList, "[[]]",
       "error: invalid length 0, expected struct Trade with 19 elements at line 1 column 3"},
      {"array_form_element_of_the_wrong_kind", kList, "[" + array_text(kTrade, 19).insert(1, "null,") + "]",
       "error: invalid type: null, expected a string at line 1 column 6"},
      {"array_form_with_an_extra_element", kList,
       "[" + array_text(kTrade, 19).insert(array_text(kTrade, 19).size() - 1, ",0") + "]",
       "error: trailing characters at line 1 column 100"},
      {"array_form_with_a_trailing_comma", kList,
       "[" + array_text(kTrade, 19).insert(array_text(kTrade, 19).size() - 1, ",") + "]",
       "error: trailing comma at line 1 column 100"},
      {"array_form_optional_null", kIcon,
       "[" + [] {
         std::vector<Member> m(std::begin(kTrade), std::end(kTrade));
         // Index 9 is icon, the tenth member of kTrade. The array form has no key to find it by,
         // so adding a member before it means changing this number.
         m[9].value = "null";
         return array_text(m, 19);
       }() + "]",
       "null"},
      // Which of several missing fields is named: the first declared.
      {"missing_side_and_asset", kList, trade({}, {"side", "asset"}),
       "error: missing field `side` at line 1 column 284"},
      {"missing_everything", kList, "[{}]", "error: missing field `proxyWallet` at line 1 column 3"},
      {"missing_outcome_index", kList, trade({}, {"outcomeIndex"}),
       "error: missing field `outcomeIndex` at line 1 column 293"},
      {"key_in_other_case_is_undeclared", kList,
       trade({{"ProxyWallet", R"("0xw")"}}, {"proxyWallet"}),
       "error: missing field `proxyWallet` at line 1 column 310"},
      {"snake_case_key_is_undeclared", kList, trade({{"proxy_wallet", R"("0xw")"}}, {"proxyWallet"}),
       "error: missing field `proxyWallet` at line 1 column 311"},
      {"duplicate_bio_both_null", kList, trade({{"bio", "null"}, {"bio", "null"}}),
       "error: duplicate field `bio` at line 1 column 18"},
      {"duplicate_side", kList, trade({{"side", R"("SELL")"}, {"side", R"("BUY")"}}),
       "error: duplicate field `side` at line 1 column 22"},
      {"proxy_wallet_number", kList, trade({{"proxyWallet", "123"}}),
       "error: invalid type: integer `123`, expected a string at line 1 column 19"},
      {"title_null", kList, trade({{"title", "null"}}),
       "error: invalid type: null, expected a string at line 1 column 14"},
      {"icon_misspelt_null", kList, trade({{"icon", "nul"}}),
       "error: expected ident at line 1 column 13"},
      {"icon_number", kList, trade({{"icon", "1"}}),
       "error: invalid type: integer `1`, expected a string at line 1 column 10"},
      {"price_true", kList, trade({{"price", "true"}}),
       "error: invalid type: boolean `true`, expected f64 at line 1 column 14"},
      {"element_null", kList, "[null]",
       "error: invalid type: null, expected struct Trade at line 1 column 5"},
      {"element_string", kList, R"(["x"])",
       "error: invalid type: string \"x\", expected struct Trade at line 1 column 4"},
      {"element_number", kList, "[7]",
       "error: invalid type: integer `7`, expected struct Trade at line 1 column 2"},
      {"one_bad_element_fails_the_answer", kList,
       "[" + object_text(kTrade) + ",{" + "}]",
       "error: missing field `proxyWallet` at line 1 column 313"},
      {"trailing_comma_in_object", kList, "[" + object_text(kTrade).insert(1, "\"x\":1,,") + "]",
       "error: key must be a string at line 1 column 9"},
      {"missing_colon", kList, R"([{"proxyWallet" "0xw"}])",
       "error: expected `:` at line 1 column 17"},
      {"answer_is_an_object", kList, object_text(kTrade),
       "error: invalid type: map, expected a sequence at line 1 column 0"},
      {"answer_is_empty", kList, "", "error: EOF while parsing a value at line 1 column 0"},
      {"answer_cut_off", kList, "[{\"proxyWallet\"", "error: EOF while parsing an object at line 1 column 15"},
  };
}
INSTANTIATE_TEST_SUITE_P(Record, DataTradeReading, ::testing::ValuesIn(record_cases()), case_name);

// The numbers: floats take integers, integers refuse fractions and
// exponents, and no number is read from a text.
std::vector<Case> number_cases() {
  // The messages tell a wrong kind from a value out of range. 17.0 and 1.7e9 are whole but written
  // as floats, so an integer member refuses their type; 9223372036854775808 is an integer one
  // above the largest i64, so its value is refused, as are 4294967296 and -1 for u32. Range errors
  // point at the last digit: [{"timestamp": takes 14 columns and the number 19 more, giving 33.
  // The malformed 1. fails at the character after it, the comma at column 12.
  return {
      {"size_integer_is_a_float", kSize, trade({{"size", "12"}}), "12.0"},
      {"size_exponent", kSize, trade({{"size", "1.5e3"}}), "1500.0"},
      {"size_text", kSize, trade({{"size", R"("12")"}}),
       "error: invalid type: string \"12\", expected f64 at line 1 column 13"},
      {"size_null", kSize, trade({{"size", "null"}}),
       "error: invalid type: null, expected f64 at line 1 column 13"},
      {"timestamp_negative", kTimestamp, trade({{"timestamp", "-5"}}), "-5"},
      {"timestamp_largest", kTimestamp, trade({{"timestamp", "9223372036854775807"}}),
       "9223372036854775807"},
      {"timestamp_smallest", kTimestamp, trade({{"timestamp", "-9223372036854775808"}}),
       "-9223372036854775808"},
      {"timestamp_fraction", kTimestamp, trade({{"timestamp", "17.0"}}),
       "error: invalid type: floating point `17.0`, expected i64 at line 1 column 18"},
      {"timestamp_exponent", kTimestamp, trade({{"timestamp", "1.7e9"}}),
       "error: invalid type: floating point `1700000000.0`, expected i64 at line 1 column 19"},
      {"timestamp_above_the_range", kTimestamp, trade({{"timestamp", "9223372036854775808"}}),
       "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 33"},
      {"timestamp_text", kTimestamp, trade({{"timestamp", R"("600")"}}),
       "error: invalid type: string \"600\", expected i64 at line 1 column 19"},
      {"outcome_index_largest", kOutcomeIndex, trade({{"outcomeIndex", "4294967295"}}),
       "4294967295"},
      {"outcome_index_zero", kOutcomeIndex, trade({{"outcomeIndex", "0"}}), "0"},
      {"outcome_index_negative", kOutcomeIndex, trade({{"outcomeIndex", "-1"}}),
       "error: invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {"outcome_index_above_the_range", kOutcomeIndex, trade({{"outcomeIndex", "4294967296"}}),
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {"outcome_index_fraction", kOutcomeIndex, trade({{"outcomeIndex", "1.0"}}),
       "error: invalid type: floating point `1.0`, expected u32 at line 1 column 20"},
      {"malformed_number", kSize, trade({{"size", "1."}}),
       "error: invalid number at line 1 column 12"},
  };
}
INSTANTIATE_TEST_SUITE_P(Numbers, DataTradeReading, ::testing::ValuesIn(number_cases()),
                         case_name);

// The side: a name as a string, or an object with the name as its one key
// and null as its value; other names are UNKNOWN, not errors.
std::vector<Case> side_cases() {
  return {
      {"buy", kSide, trade({{"side", R"("BUY")"}}), R"("BUY")"},
      {"sell", kSide, trade({{"side", R"("SELL")"}}), R"("SELL")"},
      {"escaped_name", kSide, trade({{"side", R"("\u0053ELL")"}}), R"("SELL")"},
      {"lower_case_is_unknown", kSide, trade({{"side", R"("sell")"}}), R"("UNKNOWN")"},
      {"empty_name_is_unknown", kSide, trade({{"side", R"("")"}}), R"("UNKNOWN")"},
      {"name_spelt_unknown", kSide, trade({{"side", R"("UNKNOWN")"}}), R"("UNKNOWN")"},
      {"blanks_around_is_unknown", kSide, trade({{"side", R"(" BUY ")"}}), R"("UNKNOWN")"},
      {"object_form", kSide, trade({{"side", R"({"SELL":null})"}}), R"("SELL")"},
      {"object_form_with_blanks", kSide, trade({{"side", R"( { "BUY" : null } )"}}),
       R"("BUY")"},
      {"object_form_other_name", kSide, trade({{"side", R"({"XYZ":null})"}}), R"("UNKNOWN")"},
      {"object_form_value_not_null", kSide, trade({{"side", R"({"SELL":1})"}}),
       "error: invalid type: integer `1`, expected unit at line 1 column 18"},
      {"object_form_misspelt_null", kSide, trade({{"side", R"({"SELL":nil})"}}),
       "error: expected ident at line 1 column 19"},
      {"object_form_key_not_a_string", kSide, trade({{"side", R"({1:null})"}}),
       "error: invalid type: integer `1`, expected variant identifier at line 1 column 11"},
      {"object_form_empty", kSide, trade({{"side", "{}"}}),
       "error: expected value at line 1 column 11"},
      {"object_form_second_member", kSide, trade({{"side", R"({"BUY":null,"SELL":null})"}}),
       "error: expected value at line 1 column 21"},
      {"object_form_no_colon", kSide, trade({{"side", R"({"BUY" null})"}}),
       "error: expected `:` at line 1 column 17"},
      {"object_form_cut_off", kSide, R"([{"side":{"BUY":null)",
       "error: EOF while parsing an object at line 1 column 20"},
      {"number", kSide, trade({{"side", "5"}}), "error: expected value at line 1 column 10"},
      {"null", kSide, trade({{"side", "null"}}), "error: expected value at line 1 column 10"},
      {"array", kSide, trade({{"side", R"(["BUY"])"}}),
       "error: expected value at line 1 column 10"},
      {"boolean", kSide, trade({{"side", "true"}}), "error: expected value at line 1 column 10"},
  };
}
INSTANTIATE_TEST_SUITE_P(Side, DataTradeReading, ::testing::ValuesIn(side_cases()), case_name);

TEST(DataTradeNesting, SkippedMemberOfAnyDepthIsPassedOver) {
  // 5000 levels, far above the reader's limit on nesting. Reading is still expected to succeed, so
  // passing over an undeclared member must not count against that limit.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const std::string body = trade({{"other", deep}, {"more", "{\"a\":" + deep + "}"}});
  for (bool one_pass : {false, true}) EXPECT_EQ(kList(body, one_pass), "[" + kFullWritten + "]");
}

// The reader's levels taken by hand stand for the arrays around the record.
std::string read_with_levels_taken(int taken, std::string_view body) {
  json::Reader r(body);
  // A refusal here returns its own text, which neither expected result below matches, so a test
  // cannot pass because the limit was already reached in this loop.
  for (int i = 0; i < taken; ++i)
    if (!r.enter()) return "no level left to take";
  Trade t;
  if (!json::read(r, t)) return "error: " + r.error().text();
  return std::string(side_name(t.side));
}

TEST(DataTradeNesting, SideObjectTakesALevel) {
  const std::string body = object_text(kTrade, {{"side", R"({"SELL":null})"}});
  // 128 levels: the trade and the side's object need the last two.
  EXPECT_EQ(read_with_levels_taken(125, body), "SELL");
  // With one more taken, the trade still opens but the side's object would be the 128th level and
  // is refused. Column 9 is its opening brace, after the 8 characters of {"side":.
  EXPECT_EQ(read_with_levels_taken(126, body),
            "error: recursion limit exceeded at line 1 column 9");
}

TEST(DataTradeWriting, RecordFieldsHoldTheReadValues) {
  // The side is given in its object form, and icon and bio are left out, so the checks below cover
  // that form, a negative timestamp and absent members together.
  auto trades = json::from_body<Trades>(trade({{"side", R"({"SELL":null})"}, {"timestamp", "-5"}},
                                              {"icon", "bio"}));
  ASSERT_TRUE(trades) << trades.error().text();
  ASSERT_EQ(trades->size(), 1u);
  const Trade& t = trades->front();
  EXPECT_EQ(t.proxy_wallet, "0xw");
  EXPECT_EQ(t.side, Side::SELL);
  EXPECT_EQ(t.size, 12.0);
  EXPECT_EQ(t.price, 0.5);
  EXPECT_EQ(t.timestamp, -5);
  EXPECT_EQ(t.outcome_index, 1u);
  EXPECT_FALSE(t.icon.has_value());
  EXPECT_FALSE(t.bio.has_value());
  EXPECT_EQ(t.event_slug, "e");
  EXPECT_EQ(t.profile_image_optimized, "po");
  EXPECT_EQ(t.transaction_hash, "0xh");
}

// The number kinds Python sees, and values no answer text carries.
TEST(DataTradeWriting, RecordsBuiltInCode) {
  Trade t;
  // JSON has no infinity, so the writer puts null in its place. The reader refuses null for size,
  // so such a record does not read back.
  t.size = std::numeric_limits<double>::infinity();
  t.timestamp = -1;
  t.outcome_index = 4294967295u;
  const json::Value v = json::to_value(t);
  EXPECT_EQ(v.find("side")->as_string(), "UNKNOWN");
  EXPECT_EQ(v.find("size")->kind(), json::Kind::Null);
  EXPECT_EQ(v.find("price")->kind(), json::Kind::Float);
  EXPECT_EQ(v.find("timestamp")->kind(), json::Kind::Int);
  EXPECT_EQ(v.find("outcomeIndex")->kind(), json::Kind::UInt);
  // The kind follows the value, not the member's type: -1 was written as Int, while 5 in the same
  // signed member is written as UInt. Code that inspects the kind of a timestamp has to accept
  // both.
  t.timestamp = 5;
  EXPECT_EQ(json::to_value(t).find("timestamp")->kind(), json::Kind::UInt);
}

TEST(DataEnumerationNames, SideNames) {
  const std::pair<Side, std::string_view> sides[] = {
      {Side::BUY, "BUY"}, {Side::SELL, "SELL"}, {Side::UNKNOWN, "UNKNOWN"}};
  // Checks the round trip: the name a side is written with is also the name it is read from, and
  // the JSON value carries the same one.
  for (const auto& [side, name] : sides) {
    EXPECT_EQ(side_name(side), name);
    EXPECT_EQ(json::to_value(side).as_string(), name);
    EXPECT_EQ(side_from_name(name), side);
  }
  // Matching is exact: case, blanks and extra letters all count, and BUYS is not taken for BUY.
  for (std::string_view other : {"buy", "Sell", "", " BUY", "BUY ", "BUYS"})
    EXPECT_EQ(side_from_name(other), Side::UNKNOWN) << other;
}

TEST(DataEnumerationNames, ActivityTypeNames) {
  // Listed in declaration order, since the loop compares each position with the enumerator's
  // number; YIELD, for one, must be 8. A new type has to take the same place in both.
  const std::pair<ActivityType, std::string_view> types[] = {
      {ActivityType::TRADE, "TRADE"},
      {ActivityType::SPLIT, "SPLIT"},
      {ActivityType::MERGE, "MERGE"},
      {ActivityType::REDEEM, "REDEEM"},
      {ActivityType::REWARD, "REWARD"},
      {ActivityType::CONVERSION, "CONVERSION"},
      {ActivityType::DEPOSIT, "DEPOSIT"},
      {ActivityType::WITHDRAWAL, "WITHDRAWAL"},
      {ActivityType::YIELD, "YIELD"},
      {ActivityType::MAKER_REBATE, "MAKER_REBATE"},
      {ActivityType::REFERRAL_REWARD, "REFERRAL_REWARD"},
      {ActivityType::TAKER_REBATE, "TAKER_REBATE"},
      {ActivityType::UNKNOWN, "UNKNOWN"},
  };
  for (std::size_t i = 0; i < std::size(types); ++i) {
    const auto& [type, name] = types[i];
    EXPECT_EQ(static_cast<std::size_t>(type), i) << name;  // declaration order
    EXPECT_EQ(activity_type_name(type), name);
    EXPECT_EQ(json::to_value(type).as_string(), name);
    EXPECT_EQ(activity_type_from_name(name), type);
  }
  // The underscore is part of a name, so MAKER REBATE with a blank is unknown, as is TIP, which
  // the enumeration does not have. Such a name gives a value, not an error.
  for (std::string_view other : {"trade", "Trade", "", "TIP", "MAKER REBATE", " YIELD"})
    EXPECT_EQ(activity_type_from_name(other), ActivityType::UNKNOWN) << other;
}

TEST(DataTradeClasses, AttributesInOrderWithTheirKeys) {
  using V = std::vector<std::string>;
  // The class name comes first, then attribute names in snake case, unlike the JSON keys. The
  // comparison covers their order too, so moving one of these attributes fails here.
  EXPECT_EQ(python_class<Trade>(),
            (V{"Trade", "proxy_wallet", "side", "asset", "condition_id", "size", "price",
               "timestamp", "title", "slug", "icon", "event_slug", "outcome", "outcome_index",
               "name", "pseudonym", "transaction_hash"}));
}

}  // namespace
}  // namespace veltrane::data
