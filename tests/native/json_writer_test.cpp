// The compact text of values, float and number texts, and record writers.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string_view>
#include <limits>
#include <string>

#include "json/read.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "json_test_records.hpp"

namespace veltrane::json::test {
namespace {

// Pins down the exact text the JSON writer gives for floats, hand-built values and records. Floats
// go through append_float and its description variant; values are built by hand or parsed, then
// compared after to_compact; records pass through to_value first. The two texts of a FloatCase
// differ only in the sign of a positive exponent: 1e+16 in the writer's text, 1e16 in the
// description.
struct FloatCase {
  double value;
  const char* compact;      // the writer's text and number_text
  const char* description;  // inside "floating point `...`"
};

class FloatText : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatText, ShortestDigitsInTheRightNotation) {
  const FloatCase& c = GetParam();
  std::string a, b;
  append_float(a, c.value);
  append_float_description(b, c.value);
  EXPECT_EQ(a, c.compact);
  EXPECT_EQ(b, c.description);
  // The text taken from a Value must agree with what append_float writes directly.
  EXPECT_EQ(number_text(Value::number(c.value)), c.compact);
}

// Rows sit on both sides of each change of notation: 0.00001 stays plain while 0.000001 becomes
// 1e-6, and 1e15 is written out with ".0" while 1e16 takes an exponent. The largest finite double
// and the smallest subnormal, 5e-324, mark the ends of the range.
INSTANTIATE_TEST_SUITE_P(
    Writer, FloatText,
    ::testing::Values(FloatCase{5.0, "5.0", "5.0"}, FloatCase{100.0, "100.0", "100.0"},
                      FloatCase{123.45, "123.45", "123.45"}, FloatCase{12.5, "12.5", "12.5"},
                      FloatCase{0.015, "0.015", "0.015"}, FloatCase{0.00001, "0.00001", "0.00001"},
                      FloatCase{0.000001, "1e-6", "1e-6"}, FloatCase{1.5e-7, "1.5e-7", "1.5e-7"},
                      FloatCase{1e15, "1000000000000000.0", "1000000000000000.0"},
                      FloatCase{1e16, "1e+16", "1e16"}, FloatCase{2.5e20, "2.5e+20", "2.5e20"},
                      FloatCase{0.0, "0.0", "0.0"}, FloatCase{-0.0, "-0.0", "-0.0"},
                      FloatCase{-1.5, "-1.5", "-1.5"}, FloatCase{0.1, "0.1", "0.1"},
                      FloatCase{1.7976931348623157e308, "1.7976931348623157e+308",
                                "1.7976931348623157e308"},
                      FloatCase{5e-324, "5e-324", "5e-324"},
                      FloatCase{-1.2345678901234567e-100, "-1.2345678901234567e-100",
                                "-1.2345678901234567e-100"},
                      FloatCase{123456789012345.6, "123456789012345.6", "123456789012345.6"}));

TEST(Writer, NonFiniteFloatsAreNull) {
  EXPECT_TRUE(Value::number(std::numeric_limits<double>::infinity()).is_null());
  EXPECT_TRUE(Value::number(std::nan("")).is_null());
  EXPECT_EQ(to_value(std::nan("")), Value());
  std::string s;
  // Bypasses Value, which has already turned such numbers into null, so append_float has to write
  // null by itself.
  append_float(s, std::numeric_limits<double>::infinity());
  EXPECT_EQ(s, "null");
}

TEST(Writer, CompactText) {
  // Members are pushed out of order. The output sorts them by bytes: "Z" before "a", "conditionId"
  // before "condition_id" because 'I' (0x49) is below '_' (0x5F), and "é" last because it starts
  // with 0xC3.
  Members m;
  m.push_back({"b", Value::array({Value::uint(5), Value::integer(-3), Value::number(5.0), Value(true),
                                  Value(false), Value()})});
  m.push_back({"a", Value::string("x")});
  m.push_back({"Z", Value::object({})});
  m.push_back({"conditionId", Value::uint(1)});
  m.push_back({"condition_id", Value::uint(2)});
  m.push_back({"é", Value::uint(3)});
  EXPECT_EQ(to_compact(Value::object(std::move(m))),
            R"({"Z":{},"a":"x","b":[5,-3,5.0,true,false,null],"conditionId":1,"condition_id":2,"é":3})");
  EXPECT_EQ(to_compact(Value::object({})), "{}");
  EXPECT_EQ(to_compact(Value::array({})), "[]");
  // Neither extreme may pass through a double or the other signedness, which would lose digits or
  // the sign.
  EXPECT_EQ(to_compact(Value::uint(UINT64_MAX)), "18446744073709551615");
  EXPECT_EQ(to_compact(Value::integer(INT64_MIN)), "-9223372036854775808");
}

TEST(Writer, StringEscapes) {
  // The NUL is appended as a string of its own, since a plain literal would end at it.
  const std::string in = std::string("q\"b\\/\b\t\n\f\r", 10) + std::string(1, '\0') +
                         "\x01\x1f\x7f\xC3\xA9\xF0\x9F\x98\x80";
  EXPECT_EQ(to_compact(Value::string(in)),
            "\"q\\\"b\\\\/\\b\\t\\n\\f\\r\\u0000\\u0001\\u001f\x7f\xC3\xA9\xF0\x9F\x98\x80\"");
}

TEST(Writer, ValueRoundTrip) {
  // Already in the writer's form (sorted keys, no spaces, 1e+16), so reading and writing must give
  // back the same bytes.
  const char* text = R"({"a":[1,-2,2.5,1e+16,"s\n",null,true,{}],"b":{"c":-0.0}})";
  auto v = read_value(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(to_compact(*v), text);
}

TEST(Writer, RecordsWriteEveryFieldSorted) {
  Spread s;
  s.spread = "0.1";
  s.bid = "0.4";
  EXPECT_EQ(to_compact(to_value(s)), R"({"ask":null,"bid":"0.4","spread":"0.1","token_id":null})");
  Numbers n;
  n.i64 = 5;
  n.i32 = -5;
  // A field that is set but not finite reads null in the output, just like the unset u32 and u64.
  n.f64 = std::numeric_limits<double>::infinity();
  const Value v = to_value(n);
  EXPECT_EQ(to_compact(v), R"({"f64":null,"i32":-5,"i64":5,"u32":null,"u64":null})");
  // The kind follows the sign of the number, not the field's C++ type.
  EXPECT_EQ(v.find("i64")->kind(), Kind::UInt);  // a non-negative signed integer
  EXPECT_EQ(v.find("i32")->kind(), Kind::Int);
}

// A field read under one key and written under another: the written object
// orders its keys by the written names, both when a record is written and
// when the answer is read straight into a value.
struct Renamed {
  std::string zeta;
  std::string beta;
  static constexpr std::string_view json_name = "Renamed";
  static constexpr auto json_fields() {
    // Sorting by read names would put beta first; sorting by written names puts a_zeta first, so
    // the output shows which was used.
    return std::array{field<&Renamed::zeta>("zeta").written("a_zeta"),
                      field<&Renamed::beta>("beta")};
  }
};

TEST(Writer, WrittenKeysReplaceTheReadKeysAndSetTheOrder) {
  const std::string_view body = R"({"beta":"b","zeta":"z"})";
  auto rec = from_text<Renamed>(body);
  ASSERT_TRUE(rec);
  EXPECT_EQ(to_compact(to_value(*rec)), R"({"a_zeta":"z","beta":"b"})");
  auto value = value_from_text<Renamed>(body);
  ASSERT_TRUE(value);
  EXPECT_EQ(to_compact(*value), R"({"a_zeta":"z","beta":"b"})");
  // The written key is no key to read.
  auto refused = from_text<Renamed>(R"({"beta":"b","a_zeta":"z"})");
  ASSERT_FALSE(refused);
  // Column 25 is the closing brace: a missing field is known only once the object ends.
  EXPECT_EQ(refused.error().text(), "missing field `zeta` at line 1 column 25");
}

}  // namespace
}  // namespace veltrane::json::test
