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

// The verdict of a check made a piece at a time, as an answer arrives.
bool valid_in_pieces(const std::string& text, std::size_t cut1, std::size_t cut2) {
  Utf8Progress progress;
  progress.more(std::string_view(text).substr(0, cut1));
  progress.more(std::string_view(text).substr(0, cut2));
  progress.more(text);
  return progress.valid(text);
}

// Every way to cut the text in up to three pieces gives utf8_valid's verdict:
// a sequence split between pieces is no error, an invalid one is found in
// whichever piece it lies, also within the last three bytes. Long ASCII runs
// around it take the check's wide steps.
TEST_P(Lossy, PieceByPieceGivesTheSameVerdict) {
  const std::string runs(70, 'x');
  for (const std::string& text : {GetParam().in, runs + GetParam().in, GetParam().in + runs + GetParam().in}) {
    const bool whole = utf8_valid(text);
    for (std::size_t cut1 = 0; cut1 <= text.size(); ++cut1)
      for (std::size_t cut2 = cut1; cut2 <= text.size(); ++cut2)
        ASSERT_EQ(valid_in_pieces(text, cut1, cut2), whole) << "cuts at " << cut1 << ", " << cut2;
  }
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

// Long bodies are checked many bytes at a time: a bad or multi-byte
// sequence is found wherever it stands, at every offset around the steps.
TEST(Utf8, LongBodiesAtEveryOffset) {
  for (std::size_t n = 0; n <= 260; ++n) {  // ASCII ending anywhere around the steps
    const std::string plain(n, 'x');
    EXPECT_TRUE(utf8_valid(std::string_view(plain.data(), n))) << n;
  }
  const std::string ascii(300, 'a');
  EXPECT_TRUE(utf8_valid(ascii));
  for (std::size_t at = 0; at < 200; ++at) {
    std::string bad = ascii;
    bad[at] = '\xFF';
    EXPECT_FALSE(utf8_valid(bad)) << at;
    EXPECT_EQ(utf8_lossy(bad), ascii.substr(0, at) + R + ascii.substr(at + 1)) << at;
    std::string good = ascii;
    good.replace(at, 2, "\xC3\xA9");
    EXPECT_TRUE(utf8_valid(good)) << at;
    std::string cut = ascii.substr(0, at) + "\xE2\x82";
    EXPECT_FALSE(utf8_valid(cut)) << at;
  }
}

}  // namespace
}  // namespace veltrane::json
