// The profit-and-loss point and series records. Each table case reads one
// answer and shows the compact JSON the writer makes of it (or one member of
// it), or the error with its position; every case runs through the named
// reader (read_user_pnl_point / read_user_pnl_series, then written) and
// through the one-pass reading into the value.
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "data/v2/records/pnl.hpp"
#include "data_v2_records_util.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace veltrane::data::v2 {
namespace {

using test_util::array_text;
using test_util::Case;
using test_util::case_name;
using test_util::Member;
using test_util::object_text;
using test_util::python_class;
using test_util::Run;
using test_util::run;

// The keys are named arrays because they are passed as template arguments, and a pointer to a
// string literal is not allowed there.
constexpr char kVolumeKey[] = "volume";
constexpr char kTradeCountKey[] = "trade_count";
constexpr char kTimestampKey[] = "timestamp";
constexpr char kSourceBlockKey[] = "source_block";
constexpr char kCashflowKey[] = "cashflow_net";

// Without a key, a Run gives the whole record as compact JSON. Its second argument chooses the
// reading: false for the named reader followed by the writer, true for the single pass.
constexpr Run kPoint = run<read_user_pnl_point>;
constexpr Run kSeries = run<read_user_pnl_series>;
// With a key, the result is the text of that one member, so a case can expect "12.0" in place of
// all 27 members. A failed reading still gives the full error text.
constexpr Run kVolume = run<read_user_pnl_point, kVolumeKey>;
constexpr Run kTradeCount = run<read_user_pnl_point, kTradeCountKey>;
constexpr Run kTimestamp = run<read_user_pnl_point, kTimestampKey>;
constexpr Run kSourceBlock = run<read_user_pnl_point, kSourceBlockKey>;
constexpr Run kCashflow = run<read_user_pnl_point, kCashflowKey>;

// Every member of a point, in declaration order, each optional one with a value.
constexpr Member kPointMembers[] = {
    {"cashflow_net", "1.5"},
    {"deposits", "100"},
    {"economic_pnl", "-2.25"},
    {"fees", "0.5"},
    {"fees_paid", "0.75"},
    {"fees_refunded", "0.25"},
    {"maker_rebate", "0.125"},
    {"position_pnl", "3.5"},
    {"realized_combo_pnl", "0"},
    {"realized_lp_pnl", "1"},
    {"realized_market_pnl", "2.5"},
    {"realized_pnl", "3.5"},
    {"referral_income", "0.01"},
    {"reward_income", "0.02"},
    {"settled_pnl", "4"},
    {"source_block", "81234567"},
    {"sponsored_income", "0.03"},
    {"taker_rebate", "0.04"},
    {"timestamp", "1700000000"},
    {"trade_count", "42"},
    {"trade_pnl", "-1"},
    {"unrealized_pnl", "-0.5"},
    {"volume", "1234.5"},
    {"volume_usdc", "617.25"},
    {"wallet_income", "0.05"},
    {"withdrawals", "10"},
    {"yield_income", "0.06"},
};

// A float written from a whole number gains a fraction, so deposits 100 turns into 100.0, while
// source_block, timestamp and trade_count are integers and keep their digits.
const std::string kPointWritten =
    R"({"cashflow_net":1.5,"deposits":100.0,"economic_pnl":-2.25,"fees":0.5,"fees_paid":0.75,)"
    R"("fees_refunded":0.25,"maker_rebate":0.125,"position_pnl":3.5,"realized_combo_pnl":0.0,)"
    R"("realized_lp_pnl":1.0,"realized_market_pnl":2.5,"realized_pnl":3.5,)"
    R"("referral_income":0.01,"reward_income":0.02,"settled_pnl":4.0,"source_block":81234567,)"
    R"("sponsored_income":0.03,"taker_rebate":0.04,"timestamp":1700000000,"trade_count":42,)"
    R"("trade_pnl":-1.0,"unrealized_pnl":-0.5,"volume":1234.5,"volume_usdc":617.25,)"
    R"("wallet_income":0.05,"withdrawals":10.0,"yield_income":0.06})";

// The nine required members only.
constexpr Member kRequiredMembers[] = {
    {"realized_combo_pnl", "0.5"}, {"realized_lp_pnl", "0"},    {"realized_market_pnl", "1"},
    {"realized_pnl", "1.5"},       {"source_block", "7"},       {"timestamp", "-1"},
    {"trade_count", "0"},          {"volume", "12"},            {"volume_usdc", "6.5"},
};

// All 27 keys are present here too: the 18 optional members that were not given are written as
// null. The timestamp of -1 shows that this field is signed.
const std::string kRequiredWritten =
    R"({"cashflow_net":null,"deposits":null,"economic_pnl":null,"fees":null,"fees_paid":null,)"
    R"("fees_refunded":null,"maker_rebate":null,"position_pnl":null,"realized_combo_pnl":0.5,)"
    R"("realized_lp_pnl":0.0,"realized_market_pnl":1.0,"realized_pnl":1.5,)"
    R"("referral_income":null,"reward_income":null,"settled_pnl":null,"source_block":7,)"
    R"("sponsored_income":null,"taker_rebate":null,"timestamp":-1,"trade_count":0,)"
    R"("trade_pnl":null,"unrealized_pnl":null,"volume":12.0,"volume_usdc":6.5,)"
    R"("wallet_income":null,"withdrawals":null,"yield_income":null})";

// Members in "first" are put at the front and take the place of the listed member with the same
// key; keys in "dropped" are left out. An error in a member given this way therefore has a column
// that can be counted from the start of the body: {"realized_pnl":null ends at column 20.
std::string point(std::initializer_list<Member> first = {},
                  std::initializer_list<std::string_view> dropped = {}) {
  return object_text(kPointMembers, first, dropped);
}
// The same rules on the short list. Two entries with one key in "first" are both kept, which is
// how a case gets a repeated member.
std::string required_point(std::initializer_list<Member> first = {},
                           std::initializer_list<std::string_view> dropped = {}) {
  return object_text(kRequiredMembers, first, dropped);
}

// The array form of the required-only point: null for each optional field.
std::string required_point_array(std::size_t count) {
  // The array form goes by position, so the list starts from all the members in declaration order;
  // the short list of required members has gaps and could not supply the positions.
  std::vector<Member> members(std::begin(kPointMembers), std::end(kPointMembers));
  for (Member& m : members) {
    // Null is set first and then replaced where the key is a required one: fees stays null, volume
    // becomes 12.
    m.value = "null";
    for (const Member& r : kRequiredMembers)
      if (r.key == m.key) m.value = r.value;
  }
  // Only the first "count" elements are written. 27 gives a complete record, and 26 leaves out
  // yield_income, the last one.
  return array_text(members, count);
}

// A series in object form, its keys in declaration order: with points
// already written, also the text the writer gives.
std::string series(std::string_view points, std::string_view fidelity = R"("1d")") {
  // Both arguments are inserted as raw JSON, so a string must bring its own quotes. That lets a
  // case pass 1 as the fidelity to provoke a type error. The text before the points is 42
  // characters long, which is the base for the columns in the series cases.
  return R"({"fidelity":)" + std::string(fidelity) + R"(,"interval":"1m","points":)" +
         std::string(points) + R"(,"proxy_wallet":"0xw","source_fidelity":"1h"})";
}

// Both tests below run on each case of the three tables, so one expected text binds both readings.
class DataV2PnlReading : public ::testing::TestWithParam<Case> {};

TEST_P(DataV2PnlReading, ByTheNamedReader) {
  const Case& c = GetParam();
  // The false picks the named reader, whose record is then written to JSON.
  EXPECT_EQ(c.run(c.body, false), c.expected) << "body: " << c.body;
}

TEST_P(DataV2PnlReading, InOnePass) {
  const Case& c = GetParam();
  // The true picks the reading straight into the value; a difference in content, key order or
  // error position from the other path shows up as a failure here.
  EXPECT_EQ(c.run(c.body, true), c.expected) << "body: " << c.body;
}

std::vector<Case> point_cases() {
  // This text is 117 characters long. Without its last ",null" the closing bracket is at column
  // 112; with one more null put before the bracket, the extra element starts at column 118.
  const std::string full = required_point_array(27);
  // A null for an optional member still counts as having seen the key: in {"fees":null,"fees" the
  // second key ends at column 19 and is refused. Keys that are not declared, such as realizedPnl,
  // are skipped whatever they hold and do not stand in for realized_pnl.
  return {
      {"every_member", kPoint, point(), kPointWritten},
      {"required_members_only", kPoint, required_point(), kRequiredWritten},
      {"undeclared_members_anywhere", kPoint,
       required_point({{"pnl", R"({"a":[1,[2,{"b":[]}]]})"}, {"realizedPnl", "5"}}),
       kRequiredWritten},
      {"optional_null_as_absent", kPoint, required_point({{"cashflow_net", "null"}}),
       kRequiredWritten},
      {"empty_object", kPoint, "{}",
       "error: missing field `realized_combo_pnl` at line 1 column 2"},
      {"missing_volume_usdc", kPoint, required_point({}, {"volume_usdc"}),
       "error: missing field `volume_usdc` at line 1 column 149"},
      {"required_float_null", kPoint, required_point({{"realized_pnl", "null"}}),
       "error: invalid type: null, expected f64 at line 1 column 20"},
      {"optional_twice_null_first", kPoint, required_point({{"fees", "null"}, {"fees", "1.5"}}),
       "error: duplicate field `fees` at line 1 column 19"},
      {"optional_float_text", kPoint, required_point({{"fees", R"("1.5")"}}),
       "error: invalid type: string \"1.5\", expected f64 at line 1 column 13"},
      {"array_form_with_nulls", kPoint, full, kRequiredWritten},
      {"array_of_26", kPoint, required_point_array(26),
       "error: invalid length 26, expected struct UserPnlPoint with 27 elements at line 1 "
       "column 112"},
      {"array_of_28", kPoint, std::string(full).insert(full.size() - 1, ",null"),
       "error: trailing characters at line 1 column 118"},
      {"point_string", kPoint, R"("p")",
       "error: invalid type: string \"p\", expected struct UserPnlPoint at line 1 column 3"},
  };
}
// The prefix Point keeps these apart from the Numbers and Series cases on the same fixture, so a
// case name has to be unique only within its own table.
INSTANTIATE_TEST_SUITE_P(Point, DataV2PnlReading, ::testing::ValuesIn(point_cases()), case_name);

std::vector<Case> number_cases() {
  // Range and type give different errors. 9223372036854775808 is one above the largest i64 and is
  // an invalid value, while 1.0 is an invalid type, since a number with a fraction part is a float
  // even when whole. The other way round is allowed: a float field takes the integer -3 and writes
  // -3.0.
  return {
      {"volume_integer", kVolume, required_point({{"volume", "12"}}), "12.0"},
      {"volume_text", kVolume, required_point({{"volume", R"("12")"}}),
       "error: invalid type: string \"12\", expected f64 at line 1 column 14"},
      {"optional_float_integer", kCashflow, required_point({{"cashflow_net", "-3"}}), "-3.0"},
      {"trade_count_largest", kTradeCount,
       required_point({{"trade_count", "18446744073709551615"}}), "18446744073709551615"},
      {"trade_count_negative", kTradeCount, required_point({{"trade_count", "-1"}}),
       "error: invalid value: integer `-1`, expected u64 at line 1 column 17"},
      {"trade_count_fraction", kTradeCount, required_point({{"trade_count", "1.5"}}),
       "error: invalid type: floating point `1.5`, expected u64 at line 1 column 18"},
      {"timestamp_whole_float", kTimestamp, required_point({{"timestamp", "1.0"}}),
       "error: invalid type: floating point `1.0`, expected i64 at line 1 column 16"},
      {"timestamp_above", kTimestamp, required_point({{"timestamp", "9223372036854775808"}}),
       "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 32"},
      {"source_block_smallest", kSourceBlock,
       required_point({{"source_block", "-9223372036854775808"}}), "-9223372036854775808"},
  };
}
INSTANTIATE_TEST_SUITE_P(Numbers, DataV2PnlReading, ::testing::ValuesIn(number_cases()),
                         case_name);

std::vector<Case> series_cases() {
  // This object is 167 characters long. In the case whose second point lacks its timestamp, the
  // error column is 42 for the text before the points, 1 for the bracket, 167, 1 for the comma and
  // 152 for the shorter point: 363.
  const std::string p1 = required_point();
  const std::string p2 = point();
  // Points may mix object and array form, and are written as objects in the order they came.
  // Expected texts can be built with series() because its keys stand in the order the writer uses.
  return {
      {"empty_points", kSeries, series("[]"), series("[]")},
      {"points_in_order_both_forms", kSeries,
       series("[" + p2 + "," + required_point_array(27) + "," + p1 + "]"),
       series("[" + kPointWritten + "," + kRequiredWritten + "," + kRequiredWritten +
                      "]")},
      {"empty_fidelity", kSeries, series("[]", R"("")"), series("[]", R"("")")},
      {"array_form", kSeries, R"(["1d","1m",[],"0xw","1h"])", series("[]")},
      {"array_of_4", kSeries, R"(["1d","1m",[],"0xw"])",
       "error: invalid length 4, expected struct UserPnlSeries with 5 elements at line 1 "
       "column 20"},
      {"missing_points", kSeries,
       R"({"fidelity":"1d","interval":"1m","proxy_wallet":"0xw","source_fidelity":"1h"})",
       "error: missing field `points` at line 1 column 77"},
      {"null_points", kSeries, series("null"),
       "error: invalid type: null, expected a sequence at line 1 column 46"},
      {"second_point_lacks_timestamp", kSeries,
       series("[" + p1 + "," + required_point({}, {"timestamp"}) + "]"),
       "error: missing field `timestamp` at line 1 column 363"},
      {"null_point", kSeries, series("[null]"),
       "error: invalid type: null, expected struct UserPnlPoint at line 1 column 47"},
      {"fidelity_number", kSeries, series("[]", "1"),
       "error: invalid type: integer `1`, expected a string at line 1 column 13"},
      {"series_null", kSeries, "null",
       "error: invalid type: null, expected struct UserPnlSeries at line 1 column 4"},
  };
}
INSTANTIATE_TEST_SUITE_P(Series, DataV2PnlReading, ::testing::ValuesIn(series_cases()),
                         case_name);

TEST(DataV2Pnl, FieldsHoldTheReadValues) {
  // The tables only compare written text; this test looks at the record's own fields. Fees is the
  // one optional member given, so the others must be empty.
  const std::string body = series("[" + required_point({{"fees", "0.5"}}) + "]");
  json::Reader r(body);
  auto s = read_user_pnl_series(r);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->fidelity, "1d");
  EXPECT_EQ(s->interval, "1m");
  EXPECT_EQ(s->proxy_wallet, "0xw");
  EXPECT_EQ(s->source_fidelity, "1h");
  // The size is asserted because the next line takes the first point, which must exist.
  ASSERT_EQ(s->points.size(), 1u);
  const UserPnlPoint& p = s->points[0];
  // An empty optional does not compare equal to 0.5, so this checks both that fees is present and
  // what it holds.
  EXPECT_EQ(p.fees, 0.5);
  EXPECT_FALSE(p.cashflow_net.has_value());
  EXPECT_FALSE(p.yield_income.has_value());
  EXPECT_EQ(p.realized_combo_pnl, 0.5);
  EXPECT_EQ(p.source_block, 7);
  EXPECT_EQ(p.timestamp, -1);
  EXPECT_EQ(p.trade_count, 0u);
  EXPECT_EQ(p.volume, 12.0);
  // The reader must stop right behind the closing brace, with the whole body used up.
  EXPECT_EQ(r.offset(), body.size());
}

// A float that is not finite, required or optional, keeps its key as null.
TEST(DataV2Pnl, NonFiniteFloatsAreWrittenAsNull) {
  // A default point leaves the other optional members unset, and they are written as null as well.
  UserPnlPoint p;
  p.volume = std::numeric_limits<double>::infinity();
  p.fees = std::numeric_limits<double>::quiet_NaN();
  p.deposits = 2.0;
  const json::Value v = json::to_value(p);
  // JSON has no notation for infinity or NaN. The full count shows that no key was dropped, and it
  // is asserted before the lookups below are dereferenced.
  ASSERT_EQ(v.as_object().size(), 27u);
  EXPECT_EQ(json::to_compact(*v.find("volume")), "null");
  EXPECT_EQ(json::to_compact(*v.find("fees")), "null");
  // An ordinary float in the same record keeps its number, so the null is decided member by
  // member.
  EXPECT_EQ(json::to_compact(*v.find("deposits")), "2.0");
}

TEST(DataV2Pnl, PythonClass) {
  // The first entry is the class name and the rest are the attributes in declaration order, so
  // renaming or moving a field of the record breaks this.
  EXPECT_EQ(python_class<UserPnlSeries>(),
            (std::vector<std::string>{"UserPnlSeries", "fidelity", "interval", "points",
                                      "proxy_wallet", "source_fidelity"}));
}

}  // namespace
}  // namespace veltrane::data::v2
