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
