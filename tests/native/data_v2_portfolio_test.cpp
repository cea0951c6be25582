// The portfolio value and user volume records. Each table case reads one
// answer and shows the compact JSON the writer makes of it (or one member of
// it), or the error with its position; every case runs through the named
// reader (then written) and through the one-pass reading.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "data/v2/records/portfolio.hpp"
#include "data_v2_records_util.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace veltrane::data::v2 {
namespace {

using test_util::Case;
using test_util::case_name;
using test_util::python_class;
using test_util::Run;
using test_util::run;

// Named arrays, because a template argument cannot point to a string literal.
constexpr char kValueKey[] = "value";
constexpr char kTradeCountKey[] = "trade_count";

constexpr Run kValue = run<read_portfolio_value>;
// This one gives just the text of the "value" member, "-3.5" for example, where kValue gives the
// whole record.
constexpr Run kValueOnly = run<read_portfolio_value, kValueKey>;
constexpr Run kVolume = run<read_user_volume>;
constexpr Run kTradeCount = run<read_user_volume, kTradeCountKey>;

// The argument is raw JSON and starts at column 31, so a null ends at column 34 and "12.5", with
// its quotes, at column 36.
std::string value_with(std::string_view value) {
  return R"({"proxy_wallet":"0xw","value":)" + std::string(value) + "}";
}
// The trade count comes first and starts at column 16, which puts the end of -1 at column 17. The
// volume_usdc of 6 is an integer on purpose: it must be written as 6.0.
std::string volume_with(std::string_view trade_count) {
  return R"({"trade_count":)" + std::string(trade_count) + R"(,"volume":12.5,"volume_usdc":6})";
}

// Cases of both record types share this fixture, since the Run in each case already knows its
// reader.
class DataV2PortfolioReading : public ::testing::TestWithParam<Case> {};

TEST_P(DataV2PortfolioReading, ByTheNamedReader) {
  const Case& c = GetParam();
  // Reads the record with its named reader and writes it afterwards.
  EXPECT_EQ(c.run(c.body, false), c.expected) << "body: " << c.body;
}

TEST_P(DataV2PortfolioReading, InOnePass) {
  const Case& c = GetParam();
  // Reads straight into the JSON value and must match the same expected text, errors and columns
  // included.
  EXPECT_EQ(c.run(c.body, true), c.expected) << "body: " << c.body;
}

std::vector<Case> portfolio_value_cases() {
  // An empty wallet is accepted, as a required string has to be present but not filled, while
  // proxyWallet is skipped as an unknown key. When both members are missing, the first declared
  // one is named. 1e400 is beyond the range of a double and is refused rather than read as
  // infinity.
  return {
      {"object", kValue, value_with("1234.5"), R"({"proxy_wallet":"0xw","value":1234.5})"},
      {"integer_value_is_a_float", kValue, value_with("100"),
       R"({"proxy_wallet":"0xw","value":100.0})"},
      {"negative_value", kValueOnly, value_with("-3.5"), "-3.5"},
      {"array_form", kValue, R"(["0xw",0])", R"({"proxy_wallet":"0xw","value":0.0})"},
      {"empty_wallet_and_extras", kValue,
       R"({"value":1,"proxyWallet":"x","proxy_wallet":"","more":[{"a":null}]})",
       R"({"proxy_wallet":"","value":1.0})"},
      {"missing_value", kValue, R"({"proxy_wallet":"0xw"})",
       "error: missing field `value` at line 1 column 22"},
      {"missing_both", kValue, "{}", "error: missing field `proxy_wallet` at line 1 column 2"},
      {"value_null", kValue, value_with("null"),
       "error: invalid type: null, expected f64 at line 1 column 34"},
      {"value_text", kValue, value_with(R"("12.5")"),
       "error: invalid type: string \"12.5\", expected f64 at line 1 column 36"},
      {"value_too_large", kValue, value_with("1e400"),
       "error: number out of range at line 1 column 35"},
      {"wallet_null", kValue, R"({"proxy_wallet":null,"value":1})",
       "error: invalid type: null, expected a string at line 1 column 20"},
      {"value_twice", kValue, R"({"value":1,"value":1})",
       "error: duplicate field `value` at line 1 column 18"},
      {"record_null", kValue, "null",
       "error: invalid type: null, expected struct PortfolioValue at line 1 column 4"},
      {"record_string", kValue, R"("0xw")",
       "error: invalid type: string \"0xw\", expected struct PortfolioValue at line 1 column 5"},
      {"array_of_1", kValue, R"(["0xw"])",
       "error: invalid length 1, expected struct PortfolioValue with 2 elements at line 1 "
       "column 7"},
      {"array_of_3", kValue, R"(["0xw",1,2])", "error: trailing characters at line 1 column 10"},
  };
}
// The name "object" is used in both tables of this fixture; the prefix keeps the resulting test
// names apart.
INSTANTIATE_TEST_SUITE_P(PortfolioValue, DataV2PortfolioReading,
                         ::testing::ValuesIn(portfolio_value_cases()), case_name);

std::vector<Case> user_volume_cases() {
  // 18446744073709551615 is the largest u64. One more no longer fits an integer and is read as a
  // float, so the error is about the type, while -1 is still an integer and fails as a value. An
  // exponent also makes a float: 1e3 is refused as 1000.0 although it is whole.
  return {
      {"object", kVolume, volume_with("3"), R"({"trade_count":3,"volume":12.5,"volume_usdc":6.0})"},
      {"array_form", kVolume, R"([3,12.5,6])",
       R"({"trade_count":3,"volume":12.5,"volume_usdc":6.0})"},
      {"trade_count_zero", kTradeCount, volume_with("0"), "0"},
      {"trade_count_above_signed_range", kTradeCount, volume_with("18446744073709551615"),
       "18446744073709551615"},
      {"trade_count_beyond_64_bits", kTradeCount, volume_with("18446744073709551616"),
       "error: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 "
       "column 35"},
      {"trade_count_negative", kTradeCount, volume_with("-1"),
       "error: invalid value: integer `-1`, expected u64 at line 1 column 17"},
      {"trade_count_fraction", kTradeCount, volume_with("2.5"),
       "error: invalid type: floating point `2.5`, expected u64 at line 1 column 18"},
      {"trade_count_exponent", kTradeCount, volume_with("1e3"),
       "error: invalid type: floating point `1000.0`, expected u64 at line 1 column 18"},
      {"array_of_2", kVolume, "[3,12.5]",
       "error: invalid length 2, expected struct UserVolume with 3 elements at line 1 column 8"},
      {"volume_twice", kVolume, R"({"volume":1,"volume":2})",
       "error: duplicate field `volume` at line 1 column 20"},
      {"missing_volume_usdc", kVolume, R"({"trade_count":1,"volume":1})",
       "error: missing field `volume_usdc` at line 1 column 28"},
      // Keys match exactly: other spellings are undeclared and skipped.
      {"camel_case_key", kVolume, R"({"tradeCount":1,"volume":1,"volume_usdc":1})",
       "error: missing field `trade_count` at line 1 column 43"},
      {"hyphenated_key", kVolume, R"({"trade-count":1,"volume":1,"volume_usdc":1})",
       "error: missing field `trade_count` at line 1 column 44"},
      {"record_null", kVolume, "null",
       "error: invalid type: null, expected struct UserVolume at line 1 column 4"},
  };
}
INSTANTIATE_TEST_SUITE_P(UserVolume, DataV2PortfolioReading,
                         ::testing::ValuesIn(user_volume_cases()), case_name);

// Each record is read by its own reader and checked field by field, without going through the
// writer.
TEST(DataV2Portfolio, FieldsHoldTheReadValues) {
  const std::string value_body = value_with("100");
  json::Reader r1(value_body);
  auto v = read_portfolio_value(r1);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->proxy_wallet, "0xw");
  // The body has the integer 100, which the field must hold as a double.
  EXPECT_EQ(v->value, 100.0);

  const std::string volume_body = volume_with("18446744073709551615");
  json::Reader r2(volume_body);
  auto u = read_user_volume(r2);
  ASSERT_TRUE(u) << u.error().text();
  // The number is above the signed 64-bit range, so this fails if the count passes through a
  // signed type or a double on its way.
  EXPECT_EQ(u->trade_count, 18446744073709551615u);
  EXPECT_EQ(u->volume, 12.5);
  EXPECT_EQ(u->volume_usdc, 6.0);
}

TEST(DataV2Portfolio, NonFiniteFloatsAreWrittenAsNull) {
  // The initializers follow declaration order, the wallet first and then the value.
  PortfolioValue v{"0xw", std::numeric_limits<double>::quiet_NaN()};
  EXPECT_EQ(json::to_compact(json::to_value(v)), R"({"proxy_wallet":"0xw","value":null})");
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Both signs of infinity are written as null, and the count beside them keeps its 7, so one such
  // float does not spoil the record.
  UserVolume u{7, kInf, -kInf};
  EXPECT_EQ(json::to_compact(json::to_value(u)),
            R"({"trade_count":7,"volume":null,"volume_usdc":null})");
}

TEST(DataV2Portfolio, PythonClasses) {
  // The class name comes first and the attributes follow in declaration order, which is also the
  // order of the array form.
  EXPECT_EQ(python_class<PortfolioValue>(),
            (std::vector<std::string>{"PortfolioValue", "proxy_wallet", "value"}));
  EXPECT_EQ(python_class<UserVolume>(),
            (std::vector<std::string>{"UserVolume", "trade_count", "volume", "volume_usdc"}));
}

}  // namespace
}  // namespace veltrane::data::v2
