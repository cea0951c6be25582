// The text-backed enumerations of the second-generation feed rows: a text
// that equals a named text exactly is that value, any other is kept as it
// came, and every value gives back the text it was made from.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/v2/records/feed_enums.hpp"
#include "json/reader.hpp"

namespace veltrane::data::v2 {
namespace {

// A text and what its parser makes of it: a named value's place in the
// declaration order, or none for a kept text.
struct ParseCase {
  std::string name;
  std::string text;
  std::optional<int> named;
};
std::ostream& operator<<(std::ostream& os, const ParseCase& c) { return os << c.name; }
std::string parse_case_name(const ::testing::TestParamInfo<ParseCase>& info) {
  return info.param.name;
}

template <class E, E (*Parse)(std::string_view)>
void check(const ParseCase& c) {
  const E v = Parse(c.text);
  if (c.named) {
    ASSERT_TRUE(v.named().has_value()) << "kept: " << v.text();
    EXPECT_EQ(static_cast<int>(*v.named()), *c.named);
    EXPECT_FALSE(v.is_kept());
  } else {
    EXPECT_FALSE(v.named().has_value());
    EXPECT_TRUE(v.is_kept());
  }
  EXPECT_EQ(v.text(), c.text);  // byte for byte, named or kept
  EXPECT_EQ(json::to_value(v).as_string(), c.text);
}

class TradeSideParsing : public ::testing::TestWithParam<ParseCase> {};
TEST_P(TradeSideParsing, GivesBackTheText) { check<TradeSide, parse_trade_side>(GetParam()); }
INSTANTIATE_TEST_SUITE_P(
    Texts, TradeSideParsing,
    ::testing::Values(ParseCase{"buy", "BUY", 0}, ParseCase{"sell", "SELL", 1},
                      ParseCase{"buy_in_lower_case", "buy", std::nullopt},
                      ParseCase{"sell_first_letter_upper", "Sell", std::nullopt},
                      ParseCase{"buy_then_blank", "BUY ", std::nullopt},
                      ParseCase{"activity_side_in", "IN", std::nullopt},
                      ParseCase{"empty", "", std::nullopt},
                      ParseCase{"with_nul_byte", std::string("BUY\0", 4), std::nullopt}),
    parse_case_name);

class ActivitySideParsing : public ::testing::TestWithParam<ParseCase> {};
TEST_P(ActivitySideParsing, GivesBackTheText) {
  check<ActivitySide, parse_activity_side>(GetParam());
}
INSTANTIATE_TEST_SUITE_P(
    Texts, ActivitySideParsing,
    ::testing::Values(ParseCase{"buy", "BUY", 0}, ParseCase{"sell", "SELL", 1},
                      ParseCase{"in", "IN", 2}, ParseCase{"out", "OUT", 3},
                      ParseCase{"empty_is_named", "", 4},
                      ParseCase{"in_in_lower_case", "in", std::nullopt},
                      ParseCase{"out_then_blank", "OUT ", std::nullopt},
                      ParseCase{"blank", " ", std::nullopt}),
    parse_case_name);

class V2ActivityTypeParsing : public ::testing::TestWithParam<ParseCase> {};
TEST_P(V2ActivityTypeParsing, GivesBackTheText) {
  check<V2ActivityType, parse_v2_activity_type>(GetParam());
}
std::vector<ParseCase> activity_type_cases() {
  const char* named[] = {"TRADE",      "SPLIT",        "MERGE",           "REDEEM",
                         "REWARD",     "CONVERSION",   "DEPOSIT",         "WITHDRAWAL",
                         "YIELD",      "MAKER_REBATE", "REFERRAL_REWARD", "TAKER_REBATE",
                         "TIP"};
  std::vector<ParseCase> out;
  for (int i = 0; i < 13; ++i) out.push_back({named[i], named[i], i});  // declaration order
  out.push_back({"one_letter_more", "REFERRAL_REWARDS", std::nullopt});
  out.push_back({"trade_in_lower_case", "trade", std::nullopt});
  out.push_back({"space_for_underscore", "MAKER REBATE", std::nullopt});
  out.push_back({"empty", "", std::nullopt});
  return out;
}
INSTANTIATE_TEST_SUITE_P(Texts, V2ActivityTypeParsing, ::testing::ValuesIn(activity_type_cases()),
                         parse_case_name);

TEST(FeedEnumValues, EqualWhenTheyStandForTheSameText) {
  EXPECT_EQ(parse_trade_side("BUY"), parse_trade_side("BUY"));
  EXPECT_NE(parse_trade_side("BUY"), parse_trade_side("buy"));
  EXPECT_EQ(parse_trade_side("buy"), parse_trade_side("buy"));
  EXPECT_NE(parse_v2_activity_type("MAKER_REBATE"), parse_v2_activity_type("TAKER_REBATE"));
}

// A default value is what the parser makes of the empty text.
TEST(FeedEnumValues, DefaultIsTheEmptyText) {
  EXPECT_EQ(TradeSide{}, parse_trade_side(""));
  EXPECT_TRUE(TradeSide{}.is_kept());
  EXPECT_EQ(ActivitySide{}.named(), ActivitySideName::EMPTY);
  EXPECT_TRUE(V2ActivityType{}.is_kept());
}

// The kept text is the value's own copy.
TEST(FeedEnumValues, KeptTextIsACopy) {
  std::string text = "odd side";
  const TradeSide v = parse_trade_side(text);
  text.assign(text.size(), 'x');
  EXPECT_EQ(v.text(), "odd side");
}

// Read from a JSON string with its escapes decoded; only a string is taken.
TEST(FeedEnumValues, ReadFromAJsonString) {
  struct Row {
    std::string_view body;
    std::string expected;  // the text, or "error: " and the message
  };
  const Row rows[] = {
      {R"("\u0042UY")", "BUY named"},
      {R"("MAKER_REBATE")", "MAKER_REBATE kept"},
      {R"(  "")", " kept"},
      {"null", "error: invalid type: null, expected a string at line 1 column 4"},
      {"true", "error: invalid type: boolean `true`, expected a string at line 1 column 4"},
      {R"({"BUY":null})", "error: invalid type: map, expected a string at line 1 column 0"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
  };
  for (const Row& row : rows) {
    auto v = json::from_text<TradeSide>(row.body);
    const std::string got =
        v ? std::string(v->text()) + (v->is_kept() ? " kept" : " named") : "error: " + v.error().text();
    EXPECT_EQ(got, row.expected) << row.body;
  }
}

}  // namespace
}  // namespace veltrane::data::v2
