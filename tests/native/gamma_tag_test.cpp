// The catalogue's tag record read in both forms and written back; each case
// runs through the record and through the one-pass reading, which must agree.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "gamma/records/tag.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "gamma_test_util.hpp"

namespace veltrane::gamma {
namespace {

// The compact JSON of a reading, or "error: " and the error text.
template <class R>
std::string via_record(std::string_view body) { return test_util::run<R>(body, false); }
// Passing true makes the shared helper call json::value_from_text<R> and build no records. Both
// routes are rendered by the same code, so one expected string can serve both.
template <class R>
std::string one_pass(std::string_view body) { return test_util::run<R>(body, true); }

// The views point at string literals, which live for the whole program, so they are still valid
// when the registered tests run.
struct Case {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold just
  // letters, digits and underscores, as GoogleTest requires.
  const char* name;
  std::string_view body;
  std::string_view expected;  // compact JSON, or "error: ..."
};
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

class TagReading : public ::testing::TestWithParam<Case> {};

TEST_P(TagReading, GivesTheWrittenValueOrTheError) {
  EXPECT_EQ(via_record<Tag>(GetParam().body), GetParam().expected);
}
// Compares with the same expected text as the record route, so the error's wording and column must
// match too, not just the values.
TEST_P(TagReading, InOnePassGivesTheSameValueOrError) {
  EXPECT_EQ(one_pass<Tag>(GetParam().body), GetParam().expected);
}

// Shared by four rows: keys stand in alphabetical order, and an optional field that was absent or
// null is written as null, not left out.
constexpr std::string_view kMinimal =
    R"({"createdAt":null,"createdBy":null,"forceHide":null,"forceShow":null,"id":"1",)"
    R"("isCarousel":null,"label":"Politics","publishedAt":null,"slug":"politics",)"
    R"("updatedAt":null,"updatedBy":null})";

// Columns count from 1 and show when an error is raised. In duplicate, the second id key ends at
// column 16, so it is refused before its value is read; duplicate_after_null shows that null also
// marks a field as seen. A missing field is reported at the closing brace. In array_twelve, eleven
// values and the comma after them fill 53 columns, so the extra 1 is at 54. In full, createdBy is
// the largest u64, date texts come back unchanged, and the undeclared requiresTranslation is
// dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, TagReading,
    ::testing::Values(
        Case{"full",
             R"({"id":"2","label":"Politics","slug":"politics","forceShow":true,)"
             R"("publishedAt":"2023-10-24 21:37:50.123+00","createdBy":18446744073709551615,)"
             R"("updatedBy":7,"createdAt":"2023-10-24T21:37:50.123Z","updatedAt":"x",)"
             R"("forceHide":false,"isCarousel":false,"requiresTranslation":false})",
             R"({"createdAt":"2023-10-24T21:37:50.123Z","createdBy":18446744073709551615,)"
             R"("forceHide":false,"forceShow":true,"id":"2","isCarousel":false,"label":"Politics",)"
             R"("publishedAt":"2023-10-24 21:37:50.123+00","slug":"politics","updatedAt":"x",)"
             R"("updatedBy":7})"},
        Case{"minimal", R"({"id":"1","slug":"politics","label":"Politics"})", kMinimal},
        Case{"nulls_are_absent",
             R"({"id":"1","slug":"politics","label":"Politics","createdBy":null,"forceShow":null})",
             kMinimal},
        Case{"array_form", R"(["1","politics","Politics",null,null,null,null,null,null,null,null])",
             kMinimal},
        Case{"array_three_texts", R"(["1","politics","Politics"])",
             "error: invalid length 3, expected struct Tag with 11 elements at line 1 column 27"},
        Case{"array_empty", "[]",
             "error: invalid length 0, expected struct Tag with 11 elements at line 1 column 2"},
        Case{"array_twelve", R"(["1","s","L",null,null,null,null,null,null,null,null,1])",
             "error: trailing characters at line 1 column 54"},
        Case{"missing_id", R"({"slug":"abc"})", "error: missing field `id` at line 1 column 14"},
        Case{"missing_label", R"({"id":"1","slug":"s"})",
             "error: missing field `label` at line 1 column 21"},
        Case{"case_matters", R"({"Id":"1","slug":"s","label":"L"})",
             "error: missing field `id` at line 1 column 33"},
        Case{"duplicate", R"({"id": "1", "id": "2"})", "error: duplicate field `id` at line 1 column 16"},
        Case{"duplicate_after_null", R"({"isCarousel":null,"id":"1","isCarousel":true})",
             "error: duplicate field `isCarousel` at line 1 column 40"},
        Case{"undeclared_repeats", R"({"x": 1, "x": 2, "id":"1","slug":"politics","label":"Politics"})",
             kMinimal},
        Case{"id_number", R"({"id":12})", "error: invalid type: integer `12`, expected a string at line 1 column 8"},
        Case{"created_by_negative", R"({"createdBy":-1})",
             "error: invalid value: integer `-1`, expected u64 at line 1 column 15"},
        Case{"created_by_float", R"({"createdBy":1.5})",
             "error: invalid type: floating point `1.5`, expected u64 at line 1 column 16"},
        Case{"created_by_string", R"({"createdBy":"7"})",
             "error: invalid type: string \"7\", expected u64 at line 1 column 16"},
        Case{"force_show_string", R"({"forceShow":"yes"})",
             "error: invalid type: string \"yes\", expected a boolean at line 1 column 18"},
        Case{"text_null", "null", "error: invalid type: null, expected struct Tag at line 1 column 4"},
        Case{"text_number", "5", "error: invalid type: integer `5`, expected struct Tag at line 1 column 1"},
        Case{"text_string", R"("a\"b")",
             "error: invalid type: string \"a\\\"b\", expected struct Tag at line 1 column 6"},
        Case{"trailing_comma", R"({"id": "1",})", "error: trailing comma at line 1 column 12"},
        Case{"missing_colon", R"({"id" "1"})", "error: expected `:` at line 1 column 7"},
        Case{"key_not_string", R"({id: 1})", "error: key must be a string at line 1 column 2"},
        Case{"trailing_letter", R"({"id":"1","slug":"s","label":"L"}  x)",
             "error: trailing characters at line 1 column 36"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TagList, ReadsInOrderAndFailsOnTheFirstBadElement) {
  // Object and array forms may be mixed in one list. In the array, the 7 in place 6 is createdBy
  // and the true in place 11 is isCarousel, so the places do not follow the alphabetical order of
  // the output.
  EXPECT_EQ(via_record<std::vector<Tag>>(R"([{"id":"a","slug":"s","label":"L"},["b","t","M",null,)"
                                         R"(null,7,null,null,null,null,true]])"),
            R"([{"createdAt":null,"createdBy":null,"forceHide":null,"forceShow":null,"id":"a",)"
            R"("isCarousel":null,"label":"L","publishedAt":null,"slug":"s","updatedAt":null,)"
            R"("updatedBy":null},{"createdAt":null,"createdBy":7,"forceHide":null,"forceShow":null,)"
            R"("id":"b","isCarousel":true,"label":"M","publishedAt":null,"slug":"t","updatedAt":null,)"
            R"("updatedBy":null}])");
  // The first element takes columns 2 to 34 and the second ends at 45, where its missing slug is
  // reported. The error replaces the whole list, including the good first element.
  EXPECT_EQ(via_record<std::vector<Tag>>(R"([{"id":"a","slug":"s","label":"L"},{"id":"b"}])"),
            "error: missing field `slug` at line 1 column 45");
}

TEST(TagDescription, PlacesEightAttributes) {
  constexpr auto rows = Tag::json_fields();
  // Position 0 means a field is not placed, so slot 0 stays empty and nine slots hold eight keys.
  // A position above 8 makes at() throw, which fails the test.
  std::vector<std::string_view> placed(9);
  for (const auto& f : rows)
    if (f.attr_pos) placed.at(f.attr_pos) = f.key;
  EXPECT_EQ(placed, (std::vector<std::string_view>{"", "id", "slug", "label", "forceShow", "forceHide",
                                                    "isCarousel", "createdAt", "updatedAt"}));
}

}  // namespace
}  // namespace veltrane::gamma
