// Bodies as UTF-8: validity and the replacement of invalid sequences.
#include <gtest/gtest.h>

#include <string>

#include "json/utf8.hpp"

namespace veltrane::json {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct Utf8Case {
  std::string in;
  std::string out;
};

class Lossy : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Lossy, ReplacesEachMaximalInvalidPart) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(utf8_lossy(c.in), c.out);
  EXPECT_EQ(utf8_valid(c.in), c.in == c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Utf8, Lossy,
    ::testing::Values(
        Utf8Case{"", ""}, Utf8Case{"plain ascii text, long enough for words", "plain ascii text, long enough for words"},
        Utf8Case{"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        Utf8Case{"a\x80" "b", "a" + R + "b"}, Utf8Case{"\xC3", R}, Utf8Case{"\xC3" "a", R + "a"},
        Utf8Case{"\xE2\x82" "a", R + "a"}, Utf8Case{"\xF0\x9F\x98", R}, Utf8Case{"\xF0\x9F\x98" "abc", R + "abc"},
        Utf8Case{"\xED\xA0\x80", R + R + R},  // a surrogate
        Utf8Case{"\xC0\xAF", R + R},          // overlong
        Utf8Case{"\xE0\x80\x80", R + R + R}, Utf8Case{"\xF0\x80\x80\x80", R + R + R + R},
        Utf8Case{"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        Utf8Case{"\xF5\x80", R + R}, Utf8Case{"\xFF\xFE", R + R},
        Utf8Case{"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
        Utf8Case{"12345678\xFF", "12345678" + R}, Utf8Case{"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", R + R + R + R + "A"}));

}  // namespace
}  // namespace veltrane::json
