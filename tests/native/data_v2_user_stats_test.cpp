// The user stats record: a wallet's stats, or null for none. Each table case
// reads one answer and shows the compact JSON the writer makes of it (null
// for no stats), or the error with its position; every case runs through
// read_user_stats (then written) and through the one-pass reading.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/v2/records/user_stats.hpp"
#include "data_v2_records_util.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace veltrane::data::v2 {
namespace {

using test_util::Case;
using test_util::case_name;
using test_util::Member;
using test_util::object_text;
using test_util::python_class;
using test_util::Run;
using test_util::run;

// The keys are named arrays at namespace scope because run takes them as template arguments: a
// string literal can't be one, but an array with static storage can.
constexpr char kJoinDateKey[] = "join_date";
constexpr char kTradesKey[] = "trades";
constexpr char kBiggestWinKey[] = "biggest_win";
constexpr char kAllTimeKey[] = "all_time_pnl";

// Without a key a run shows the whole record; with a key it shows just that member, which keeps
// the expected text of a field case short. A failed read shows its error instead.
constexpr Run kStats = run<read_user_stats>;
constexpr Run kJoinDate = run<read_user_stats, kJoinDateKey>;
constexpr Run kTrades = run<read_user_stats, kTradesKey>;
constexpr Run kBiggestWin = run<read_user_stats, kBiggestWinKey>;
constexpr Run kAllTime = run<read_user_stats, kAllTimeKey>;

// A point with its nine required members only.
constexpr std::string_view kPoint =
    R"({"realized_combo_pnl":0,"realized_lp_pnl":0.5,"realized_market_pnl":1,)"
    R"("realized_pnl":1.5,"source_block":9,"timestamp":1700000000,"trade_count":3,)"
    R"("volume":10,"volume_usdc":5})";
// The writer puts out all 27 members in alphabetical order: the nine of kPoint keep their values
// and the other 18 become null. Floating-point members gain a fraction, so 0 is written as 0.0 and
// 10 as 10.0, while the integer members source_block, timestamp and trade_count stay as they are.
const std::string kPointWritten =
    R"({"cashflow_net":null,"deposits":null,"economic_pnl":null,"fees":null,"fees_paid":null,)"
    R"("fees_refunded":null,"maker_rebate":null,"position_pnl":null,"realized_combo_pnl":0.0,)"
    R"("realized_lp_pnl":0.5,"realized_market_pnl":1.0,"realized_pnl":1.5,)"
    R"("referral_income":null,"reward_income":null,"settled_pnl":null,"source_block":9,)"
    R"("sponsored_income":null,"taker_rebate":null,"timestamp":1700000000,"trade_count":3,)"
    R"("trade_pnl":null,"unrealized_pnl":null,"volume":10.0,"volume_usdc":5.0,)"
    R"("wallet_income":null,"withdrawals":null,"yield_income":null})";

// Every member of the stats, in declaration order.
constexpr Member kStatsMembers[] = {
    {"all_time_pnl", kPoint},  {"biggest_win", "250.5"}, {"join_date", "1690000000"},
    {"proxy_wallet", R"("0xw")"}, {"trades", "12"},       {"views", "7"},
};
// This is put together at start-up from kPointWritten, which must stay above it, since strings at
// namespace scope are initialised in the order of their definitions.
const std::string kWritten = R"({"all_time_pnl":)" + kPointWritten +
                             R"(,"biggest_win":250.5,"join_date":1690000000,)"
                             R"("proxy_wallet":"0xw","trades":12,"views":7})";
// The two optional members are still written, as null, so an answer that leaves them out and one
// that gives null end in the same text.
const std::string kBareWritten =
    R"({"all_time_pnl":null,"biggest_win":250.5,"join_date":null,"proxy_wallet":"0xw",)"
    R"("trades":12,"views":7})";

// The members in first go to the front of the object and take the place of the defaults of the
// same name; those in dropped are left out. With the changed member in front, error columns can be
// counted by hand: {"trades":-3 puts the end of the bad number at column 12.
std::string stats(std::initializer_list<Member> first = {},
                  std::initializer_list<std::string_view> dropped = {}) {
  return object_text(kStatsMembers, first, dropped);
}

// Both tests below take the same table, so a case added once checks that the two ways of reading
// agree on values, error texts and positions.
class DataV2UserStatsReading : public ::testing::TestWithParam<Case> {};

TEST_P(DataV2UserStatsReading, ByTheNamedReader) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body, false), c.expected) << "body: " << c.body;
}

TEST_P(DataV2UserStatsReading, InOnePass) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body, true), c.expected) << "body: " << c.body;
}

// Columns count from 1 and mark the last character consumed. In the object that gives views twice,
// the second key ends at column 18, and the duplicate is reported there, before its value is read.
// A required member that is absent is noticed only at the closing brace, which for the default
// text without views is column 266. An array needs exactly six elements: five fail at the bracket
// in column 23, and a seventh fails where it stands, at column 26.
std::vector<Case> stats_cases() {
  return {
      {"every_member", kStats, stats(), kWritten},
      {"no_stats", kStats, "null", "null"},
      {"no_stats_with_whitespace", kStats, " \n null ", "null"},
      {"misspelt_null", kStats, "nul1", "error: expected ident at line 1 column 4"},
      {"cut_off_null", kStats, "nu", "error: EOF while parsing a value at line 1 column 2"},
      {"empty_answer", kStats, "", "error: EOF while parsing a value at line 1 column 0"},
      {"optional_members_absent", kStats, stats({}, {"all_time_pnl", "join_date"}),
       kBareWritten},
      {"optional_members_null", kStats,
       stats({{"all_time_pnl", "null"}, {"join_date", "null"}}), kBareWritten},
      {"undeclared_members", kStats,
       stats({{"joinDate", R"("2024-01-01")"}, {"extra", R"([{"a":[]}])"}}), kWritten},
      {"empty_object", kStats, "{}", "error: missing field `biggest_win` at line 1 column 2"},
      {"missing_views", kStats, stats({}, {"views"}),
       "error: missing field `views` at line 1 column 266"},
      {"proxy_wallet_twice", kStats,
       stats({{"proxy_wallet", R"("a")"}, {"proxy_wallet", R"("a")"}}),
       "error: duplicate field `proxy_wallet` at line 1 column 34"},
      {"views_twice", kStats, R"({"views":1,"views":1})",
       "error: duplicate field `views` at line 1 column 18"},
      {"record_number", kStats, "5",
       "error: invalid type: integer `5`, expected struct UserStats at line 1 column 1"},
      {"record_string", kStats, R"("none")",
       "error: invalid type: string \"none\", expected struct UserStats at line 1 column 6"},
      {"array_form", kStats, R"([null,2.5,null,"0xw",3,4])",
       R"({"all_time_pnl":null,"biggest_win":2.5,"join_date":null,"proxy_wallet":"0xw",)"
       R"("trades":3,"views":4})"},
      {"array_form_with_point", kStats,
       "[" + std::string(kPoint) + R"(,250.5,1690000000,"0xw",12,7])", kWritten},
      {"array_of_5", kStats, R"([null,2.5,null,"0xw",3])",
       "error: invalid length 5, expected struct UserStats with 6 elements at line 1 column 23"},
      {"array_of_7", kStats, R"([null,2.5,null,"0xw",3,4,5])",
       "error: trailing characters at line 1 column 26"},
  };
}
INSTANTIATE_TEST_SUITE_P(Stats, DataV2UserStatsReading, ::testing::ValuesIn(stats_cases()),
                         case_name);

// These cases pin the type of single members. An integer is accepted for a floating-point member
// and written as 7.0, but a fraction is refused for join_date. join_date is signed and trades is
// not, so -86400 passes for the first and -3 fails for the second, while trades goes up to
// 18446744073709551615, the largest 64-bit value.
std::vector<Case> field_cases() {
  std::string point_without_realized(kPoint);
  // The erased text is 19 characters long with its trailing comma, so what remains is still valid
  // JSON. If kPoint no longer held this exact text, find would return npos and erase would throw.
  // The shortened point has 154 characters after a prefix of 16, hence the error at column 170.
  point_without_realized.erase(point_without_realized.find(R"("realized_pnl":1.5,)"), 19);
  return {
      {"point_written", kAllTime, stats(), kPointWritten},
      {"point_in_array_form", kAllTime,
       stats({{"all_time_pnl", "[null,null,null,null,null,null,null,null,0,0.5,1,1.5,null,null,"
                               "null,9,null,null,1700000000,3,null,null,10,5,null,null,null]"}}),
       kPointWritten},
      {"point_lacks_realized_pnl", kStats, stats({{"all_time_pnl", point_without_realized}}),
       "error: missing field `realized_pnl` at line 1 column 170"},
      {"point_as_number", kStats, stats({{"all_time_pnl", "0"}}),
       "error: invalid type: integer `0`, expected struct UserPnlPoint at line 1 column 17"},
      {"join_date_text", kJoinDate, stats({{"join_date", R"("2024-01-01")"}}),
       "error: invalid type: string \"2024-01-01\", expected i64 at line 1 column 25"},
      {"join_date_negative", kJoinDate, stats({{"join_date", "-86400"}}), "-86400"},
      {"join_date_fraction", kJoinDate, stats({{"join_date", "1.5"}}),
       "error: invalid type: floating point `1.5`, expected i64 at line 1 column 16"},
      {"trades_negative", kTrades, stats({{"trades", "-3"}}),
       "error: invalid value: integer `-3`, expected u64 at line 1 column 12"},
      {"trades_above_signed_range", kTrades, stats({{"trades", "18446744073709551615"}}),
       "18446744073709551615"},
      {"biggest_win_integer", kBiggestWin, stats({{"biggest_win", "7"}}), "7.0"},
      {"biggest_win_null", kBiggestWin, stats({{"biggest_win", "null"}}),
       "error: invalid type: null, expected f64 at line 1 column 19"},
      {"proxy_wallet_null", kStats, stats({{"proxy_wallet", "null"}}),
       "error: invalid type: null, expected a string at line 1 column 20"},
  };
}
// Both instantiations use the same fixture, so their prefixes have to differ, and the case names
// have to be unique within each.
INSTANTIATE_TEST_SUITE_P(Fields, DataV2UserStatsReading, ::testing::ValuesIn(field_cases()),
                         case_name);

TEST(DataV2UserStats, FieldsHoldTheReadValues) {
  const std::string body = stats();
  json::Reader r(body);
  auto s = read_user_stats(r);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE(s->has_value());
  // The first star unwraps the read result and the second the optional record, which is why both
  // are asserted beforehand.
  const UserStats& u = **s;
  ASSERT_TRUE(u.all_time_pnl.has_value());
  EXPECT_EQ(u.all_time_pnl->realized_pnl, 1.5);
  EXPECT_EQ(u.all_time_pnl->trade_count, 3u);
  EXPECT_EQ(u.biggest_win, 250.5);
  EXPECT_EQ(u.join_date, 1690000000);
  EXPECT_EQ(u.proxy_wallet, "0xw");
  EXPECT_EQ(u.trades, 12u);
  EXPECT_EQ(u.views, 7u);
  // The reader stops right behind the closing brace and consumes the whole body.
  EXPECT_EQ(r.offset(), body.size());
}

// No stats is a value of its own, not an error, and the reader stands after it.
TEST(DataV2UserStats, NullIsNoStats) {
  // The text after null shows that the reader takes four characters and leaves the comma to its
  // caller.
  json::Reader r("null, 1");
  auto s = read_user_stats(r);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_FALSE(s->has_value());
  EXPECT_EQ(r.offset(), 4u);
}

// JSON has no notation for infinity, so the writer falls back to null, although reading null into
// biggest_win is an error. Such a record therefore doesn't survive being written and read again.
// The other members show the defaults of a fresh record: no value, an empty string and zero
// counts.
TEST(DataV2UserStats, NonFiniteBiggestWinIsWrittenAsNull) {
  UserStats u;
  u.biggest_win = std::numeric_limits<double>::infinity();
  EXPECT_EQ(json::to_compact(json::to_value(u)),
            R"({"all_time_pnl":null,"biggest_win":null,"join_date":null,"proxy_wallet":"",)"
            R"("trades":0,"views":0})");
}

// The class name comes first, followed by the field names in the order in which the JSON is
// written.
TEST(DataV2UserStats, PythonClass) {
  EXPECT_EQ(python_class<UserStats>(),
            (std::vector<std::string>{"UserStats", "all_time_pnl", "biggest_win", "join_date",
                                      "proxy_wallet", "trades", "views"}));
}

}  // namespace
}  // namespace veltrane::data::v2
