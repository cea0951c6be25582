// The decimal number: reading its texts and writing them back.
#include <gtest/gtest.h>

#include "json/decimal.hpp"

namespace veltrane::json {
namespace {

struct DecimalCase {
  const char* text;
  const char* written;  // nullptr: the text is refused
};

class DecimalText : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(DecimalText, ReadsAndWritesBack) {
  const DecimalCase& c = GetParam();
  const auto d = Decimal::parse(c.text);
  if (c.written == nullptr) {
    EXPECT_FALSE(d) << c.text << " read as " << d->to_string();
  } else {
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(d->to_string(), c.written) << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Plain, DecimalText,
    ::testing::Values(DecimalCase{"0.50", "0.50"}, DecimalCase{"0.5", "0.5"}, DecimalCase{"100", "100"},
                      DecimalCase{"007.50", "7.50"}, DecimalCase{".5", "0.5"}, DecimalCase{"5.", "5"},
                      DecimalCase{"+1", "1"}, DecimalCase{"-1.25", "-1.25"}, DecimalCase{"-0.00", "0.00"},
                      DecimalCase{"0", "0"}, DecimalCase{"1_000.5", "1000.5"}, DecimalCase{"0.05", "0.05"},
                      DecimalCase{"79228162514264337593543950335", "79228162514264337593543950335"},
                      DecimalCase{"79228162514264337593543950336", nullptr},
                      DecimalCase{"7.9228162514264337593543950335", "7.9228162514264337593543950335"},
                      DecimalCase{"0.1234567890123456789012345678", "0.1234567890123456789012345678"},
                      // Digits past the 28th are rounded away, half up.
                      DecimalCase{"0.12345678901234567890123456785", "0.1234567890123456789012345679"},
                      DecimalCase{"0.12345678901234567890123456784999", "0.1234567890123456789012345678"},
                      // ... and those the 96-bit mantissa cannot take.
                      DecimalCase{"7922816251426433759354395033.56", "7922816251426433759354395034"},
                      DecimalCase{"79228162514264337593543950335.5", nullptr},
                      DecimalCase{"0.1234567890123456789012345678x", nullptr},
                      DecimalCase{"", nullptr}, DecimalCase{"-", nullptr}, DecimalCase{".", nullptr},
                      DecimalCase{"_1", nullptr}, DecimalCase{"1..2", nullptr}, DecimalCase{"abc", nullptr},
                      DecimalCase{" 1", nullptr}, DecimalCase{"1 ", nullptr}, DecimalCase{"--1", nullptr},
                      DecimalCase{"0x10", nullptr}));

INSTANTIATE_TEST_SUITE_P(
    Scientific, DecimalText,
    ::testing::Values(DecimalCase{"1e-2", "0.01"}, DecimalCase{"15e-1", "1.5"}, DecimalCase{"1.50e1", "15.0"},
                      DecimalCase{"1.5e3", "1500"}, DecimalCase{"1.5E3", "1500"}, DecimalCase{"-1.5e1", "-15"},
                      DecimalCase{"1.0E+2", "100"}, DecimalCase{"1e28", "10000000000000000000000000000"},
                      DecimalCase{"1e-28", "0.0000000000000000000000000001"}, DecimalCase{"0e5", "0"},
                      DecimalCase{"1e-29", nullptr}, DecimalCase{"0.5e-28", nullptr}, DecimalCase{"1e29", nullptr},
                      DecimalCase{"8e28", nullptr}, DecimalCase{"1e", nullptr}, DecimalCase{"1e-", nullptr},
                      DecimalCase{"e5", nullptr}, DecimalCase{"1e5e5", nullptr},
                      DecimalCase{"1e99999999999", nullptr}));

// The texts that read as a decimal printing as the same text (answers send
// prices and sizes that way, and such text is taken as it is).
TEST(Decimal, TextsThatPrintAsThemselves) {
  for (const char* text : {"0", "0.5", "0.50", "0.000", "100", "7.50", "-1.25", "-0.001", "-7",
                           "33719.9056", "1234567890123456789", "-1234567890123456789",
                           "0.12345678901234567", "123456789.123456789"}) {
    EXPECT_TRUE(Decimal::prints_as_itself(text)) << text;
    ASSERT_TRUE(Decimal::parse(text)) << text;
    EXPECT_EQ(Decimal::parse(text)->to_string(), text);
  }
  // Texts whose decimal prints otherwise, or that are no decimal, or that
  // are too long to be taken without reading them.
  for (const char* text : {"", "-", ".", "5.", ".5", "007.50", "00", "01", "-0", "-0.00", "+1",
                           "1_000", "1e3", "1E3", " 1", "1 ", "1..2", "1.2.3", "0x10", "--1",
                           "-.5", "12345678901234567890", "0.1234567890123456789", "abc",
                           "1.5e", "Â¹"}) {
    EXPECT_FALSE(Decimal::prints_as_itself(text)) << text;
  }
}

// Every short text over the characters that matter: taken as it is exactly
// when the decimal read from it prints it back.
TEST(Decimal, PrintsAsItselfExactlyWhenItPrintsBack) {
  const std::string alphabet = "-.019_e+x";
  std::string text;
  std::size_t checked = 0;
  const auto check_all = [&](auto&& self, std::size_t len) -> void {
    if (text.size() == len) {
      const auto d = Decimal::parse(text);
      EXPECT_EQ(Decimal::prints_as_itself(text), d && d->to_string() == text) << text;
      ++checked;
      return;
    }
    for (char c : alphabet) {
      text.push_back(c);
      self(self, len);
      text.pop_back();
    }
  };
  for (std::size_t len = 0; len <= 6; ++len) check_all(check_all, len);
  EXPECT_GT(checked, 500000u);
  // Lengths around the 16 bytes checked at once and the 19 digits allowed.
  for (std::size_t len = 1; len <= 22; ++len) {
    for (const std::string& t : {std::string(len, '9'), "-" + std::string(len, '9'),
                                 "0." + std::string(len, '1'), "-0." + std::string(len, '0'),
                                 std::string(len, '1') + ".5", "1" + std::string(len, '0')}) {
      const auto d = Decimal::parse(t);
      const std::size_t digits = t.size() - (t[0] == '-');
      EXPECT_EQ(Decimal::prints_as_itself(t), d && d->to_string() == t && digits <= 19) << t;
    }
  }
}

// The text of mantissas around the 64-bit boundary and at the 96-bit limit.
TEST(Decimal, WidestMantissasPrint) {
  for (const char* text : {"9999999999999999999", "10000000000000000000", "18446744073709551615",
                           "18446744073709551616", "1844674407370955161.6", "-10000000000000000000.5",
                           "79228162514264337593543950335", "0.0000000000000000000000000001",
                           "7922816251426433759354395033.5"}) {
    auto d = Decimal::parse(text);
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(d->to_string(), text);
    std::string appended = "x";
    d->append_to(appended);
    EXPECT_EQ(appended, std::string("x") + text);
  }
}

TEST(Decimal, EqualityIsNumeric) {
  EXPECT_EQ(*Decimal::parse("0.50"), *Decimal::parse("0.5"));
  EXPECT_EQ(*Decimal::parse("-0.0"), *Decimal::parse("0"));
  EXPECT_FALSE(*Decimal::parse("0.51") == *Decimal::parse("0.5"));
  EXPECT_FALSE(*Decimal::parse("-1") == *Decimal::parse("1"));
  EXPECT_EQ(Decimal::parse("1.50")->scale(), 2u);
  EXPECT_EQ(Decimal::parse("-1.50")->mantissa(), 150u);
  EXPECT_TRUE(Decimal::parse("-1.50")->negative());
}

}  // namespace
}  // namespace veltrane::json
