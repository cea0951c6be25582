// Date-times: the relaxed RFC 3339 reading, its messages, and UTC writing.
#include <gtest/gtest.h>

#include "json/datetime.hpp"

namespace veltrane::json {
namespace {

struct TimeCase {
  const char* text;
  const char* result;  // the UTC text, or the parser's message
};

// Shared by the Accepted and Refused tables, so one body checks both; their prefixes keep the test
// names apart.
class DateTimeText : public ::testing::TestWithParam<TimeCase> {};

TEST_P(DateTimeText, ParsesToUtc) {
  const TimeCase& c = GetParam();
  const auto d = DateTime::parse(c.text);
  // Both branches give a std::string, so a text accepted by mistake is compared with the message
  // and fails. The rows have no name, so the input is added to the failure output.
  EXPECT_EQ(d ? d->to_string() : std::string(d.error()), c.result) << c.text;
}

// The offset is subtracted to reach UTC: 12:00 at -05:30 gives 17:30, and 00:30 at +01:00 on 1
// March 2024 falls back to 29 February. A fraction is written with 3, 6 or 9 digits, or left out
// when zero. Second 60 is kept as a leap second. Years outside 0000 to 9999 are written with a
// sign. The bytes E2 88 92 are the Unicode minus sign; their literal ends before 05:30 because the
// hex escape would otherwise take in the digits 05.
INSTANTIATE_TEST_SUITE_P(
    Accepted, DateTimeText,
    ::testing::Values(TimeCase{"2024-05-01T12:30:00Z", "2024-05-01T12:30:00Z"},
                      TimeCase{"2024-05-01T14:30:00+02:00", "2024-05-01T12:30:00Z"},
                      TimeCase{"2024-05-01 12:30:00z", "2024-05-01T12:30:00Z"},
                      TimeCase{"2024-03-01T12:00:00+02:00", "2024-03-01T10:00:00Z"},
                      TimeCase{"2024-03-01 12:00:00.5Z", "2024-03-01T12:00:00.500Z"},
                      TimeCase{"2024-03-01t12:00:00.000123z", "2024-03-01T12:00:00.000123Z"},
                      TimeCase{"2024-03-01T12:00:00.123456789Z", "2024-03-01T12:00:00.123456789Z"},
                      TimeCase{"2024-03-01T12:00:00.1234567891Z", "2024-03-01T12:00:00.123456789Z"},
                      TimeCase{"2024-03-01T12:00:00.000Z", "2024-03-01T12:00:00Z"},
                      TimeCase{"2024-03-01T12:00:00 UTC", "2024-03-01T12:00:00Z"},
                      TimeCase{"2024-03-01T12:00:00utc", "2024-03-01T12:00:00Z"},
                      TimeCase{"2024-03-01T12:00:00-05:30", "2024-03-01T17:30:00Z"},
                      TimeCase{"2024-03-01T12:00:00\xE2\x88\x92" "05:30", "2024-03-01T17:30:00Z"},
                      TimeCase{"2024-03-01T12:00:00+0530", "2024-03-01T06:30:00Z"},
                      TimeCase{"2024-03-01T12:00:00 +05 30 ", "2024-03-01T06:30:00Z"},
                      TimeCase{"2024-03-01T00:30:00+01:00", "2024-02-29T23:30:00Z"},
                      TimeCase{"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
                      TimeCase{"2016-12-31T23:59:60.5Z", "2016-12-31T23:59:60.500Z"},
                      TimeCase{"1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z"},
                      TimeCase{"0000-01-01T00:00:00+01:00", "-0001-12-31T23:00:00Z"},
                      TimeCase{"+10000-01-01T00:00:00Z", "+10000-01-01T00:00:00Z"},
                      TimeCase{"9999-12-31T23:59:59-01:00", "+10000-01-01T00:59:59Z"},
                      TimeCase{"2024-3-1T1:2:3Z", "2024-03-01T01:02:03Z"}));

// Second 61 is refused though 60 is accepted, a five-digit year needs a sign, and an offset needs
// two hour digits and its minutes. In the last row the local time is within range, but converting
// from -01:00 would move it into year 262144, so it gets a different message from a text that
// names that year itself.
INSTANTIATE_TEST_SUITE_P(
    Refused, DateTimeText,
    ::testing::Values(TimeCase{"2024-03-01T12:00:00", "premature end of input"},
                      TimeCase{"2024-03-01", "premature end of input"},
                      TimeCase{"", "premature end of input"},
                      TimeCase{"2024-03-01X12:00:00Z", "input contains invalid characters"},
                      TimeCase{"2024-03-01T12:00:00Zjunk", "trailing input"},
                      TimeCase{"2024-03-01T12:00:00Z 1", "trailing input"},
                      TimeCase{"2024-02-30T00:00:00Z", "input is out of range"},
                      TimeCase{"2023-02-29T00:00:00Z", "input is out of range"},
                      TimeCase{"2024-13-01T00:00:00Z", "input is out of range"},
                      TimeCase{"2024-01-01T24:00:00Z", "input is out of range"},
                      TimeCase{"2024-01-01T00:00:61Z", "input is out of range"},
                      TimeCase{"2024-01-01T00:00:00+05:60", "input is out of range"},
                      TimeCase{"2024-01-01T00:00:00+24:00", "input is out of range"},
                      TimeCase{"2024-01-01T00:00:00+05", "premature end of input"},
                      TimeCase{"2024-01-01T00:00:00+5:00", "input contains invalid characters"},
                      TimeCase{"2024-01-01T00:00:00.Z", "input contains invalid characters"},
                      TimeCase{"2024/01/01T00:00:00Z", "input contains invalid characters"},
                      TimeCase{"20240-01-01T00:00:00Z", "input contains invalid characters"},
                      TimeCase{"+262144-01-01T00:00:00Z", "input is out of range"},
                      TimeCase{"+262143-12-31T23:59:59-01:00", "no possible date and time matching input"}));

TEST(DateTime, InstantsCompare) {
  // Equality is on the instant: 14:30 at +02:00 is 12:30 UTC. The results are dereferenced without
  // a check, so these texts must be ones that parse.
  EXPECT_EQ(*DateTime::parse("2024-05-01T12:30:00Z"), *DateTime::parse("2024-05-01T14:30:00+02:00"));
  EXPECT_LT(*DateTime::parse("2024-05-01T12:30:00Z"), *DateTime::parse("2024-05-01T12:30:00.000000001Z"));
  // Whole seconds and the remainder are read separately: 1.5 gives 1 here and 500000000
  // nanoseconds below.
  EXPECT_EQ(DateTime::parse("1970-01-01T00:00:01.5Z")->unix_seconds(), 1);
  EXPECT_EQ(DateTime::parse("1970-01-01T00:00:01.5Z")->nanosecond(), 500000000u);
  EXPECT_EQ(DateTime().to_string(), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace veltrane::json
