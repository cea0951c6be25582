// The second-generation answer envelopes: a page (rows and pagination) and
// a single-value envelope, read from whole bodies in object and array form,
// typed and straight into JSON values, with the exact texts of their errors.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "data/v2/page.hpp"
#include "data/v2/send.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace veltrane::data::v2 {
namespace {

// A small row of the kind every paged route has.
struct Tick {
  std::string id;
  std::int64_t n = 0;

  // This name is what the readers put into their errors, as in "expected struct Tick", so renaming
  // it changes the expected texts in the envelope tables below.
  static constexpr std::string_view json_name = "Tick";
  // The order of this list gives the array form its meaning: ["b",2] reads as id "b" and n 2. In
  // object form the keys decide, so {"n":-1,"id":"a"} reads just as well.
  static constexpr auto json_fields() {
    return std::array{json::field<&Tick::id>("id"), json::field<&Tick::n>("n")};
  }
};

using TickPage = Page<Tick>;

// Expected texts compared with this output must list object keys alphabetically and without
// blanks: a Pagination set up as limit, offset, has_more comes out as has_more, limit,
// next_cursor, offset.
std::string compact(const json::Value& v) { return json::to_compact(v); }

// ---- pages ----------------------------------------------------------------------

struct PageCase {
  // The name becomes part of the test's own name through the lambda at the end of the table, so it
  // must be unique there and hold just letters, digits and underscores.
  const char* name;
  const char* body;
  const char* error;  // "" when the page reads
};
// GoogleTest prints a parameter with this operator; without it a failing case would be shown as
// the raw bytes of three pointers.
std::ostream& operator<<(std::ostream& os, const PageCase& c) { return os << c.name; }

class PageBodies : public ::testing::TestWithParam<PageCase> {};

// Both readings (typed, and one pass into a JSON value) take and refuse the
// same bodies with the same texts.
TEST_P(PageBodies, ReadOrFailWithTheExactText) {
  // Each body is read twice from its start, and the error column decides which half of the test
  // applies. The two results are then held against each other or against the same text.
  const PageCase& c = GetParam();
  auto typed = json::from_body<TickPage>(c.body);
  auto value = page_value_from_text<Tick>(c.body);
  // The wrapper makes this a test of the characters; comparing the bare pointer with "" would
  // compare addresses.
  if (std::string_view(c.error).empty()) {
    // The comparisons below look inside both results, so a failed reading has to end the test
    // here. The streamed error text is evaluated just when the assertion fails, which is when
    // there is an error to ask for.
    ASSERT_TRUE(typed.has_value()) << typed.error().text();
    ASSERT_TRUE(value.has_value()) << value.error().text();
    // The typed rows are turned into JSON first, so both sides have the written form: a row that
    // came in as ["b",2] is compared as an object with id and n.
    EXPECT_EQ(value->rows, json::to_value(typed->data));
    EXPECT_EQ(value->pagination, write_pagination(typed->pagination));
    // The value reading holds the cursor as a field of its own besides the pagination JSON, so it
    // needs its own check against the typed one.
    EXPECT_EQ(value->next_cursor, typed->pagination.next_cursor);
    return;
  }
  // A body that reads although an error is expected has no error to look at, so the test must stop
  // before the next line asks for one.
  ASSERT_FALSE(typed.has_value());
  EXPECT_EQ(typed.error().text(), c.error);
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().text(), c.error);
}

constexpr const char* kPag = R"("pagination":{"limit":100,"offset":0,"has_more":false})";

// Columns count from 1 and mark how far the reader had come. A wrong scalar is reported at its
// last character: in {"data":null} the null ends at column 12. A wrong object is reported before
// its brace is taken, so {"data":{}} gives 8. A missing field shows at the closing brace, column
// 11 for {"data":[]}, and a repeated key at the end of its second spelling, before its value is
// read. An extra array element is reported where it starts. For limit, 4294967295 is the largest
// u32, so 4294967296 is refused.
INSTANTIATE_TEST_SUITE_P(
    Envelope, PageBodies,
    ::testing::Values(
        PageCase{"empty_rows_no_cursor", R"({"data":[],"pagination":{"limit":100,"offset":0,"has_more":false}})", ""},
        PageCase{"rows_then_pagination_any_order",
                 R"({"pagination":{"next_cursor":"c1","has_more":true,"offset":2,"limit":2},"data":[{"id":"a","n":1},["b",2]]})",
                 ""},
        PageCase{"array_form", R"([[],[50,0,true,"abc"]])", ""},
        PageCase{"extra_members_at_every_level",
                 R"({"meta":{"x":[1,{"y":[]}]},"data":[{"id":"a","n":1,"z":{}}],"pagination":{"limit":1,"offset":0,"has_more":false,"next_cursor":null,"q":[1]}})",
                 ""},
        PageCase{"blank_around", " \r\n\t{\"data\":[],\"pagination\":[1,0,false,null]} \n", ""},
        PageCase{"limit_at_u32_max", R"({"data":[],"pagination":{"limit":4294967295,"offset":0,"has_more":false}})", ""},
        PageCase{"missing_data", R"({"pagination":{"limit":1,"offset":0,"has_more":false}})",
                 "missing field `data` at line 1 column 54"},
        PageCase{"empty_object_names_data_first", "{}", "missing field `data` at line 1 column 2"},
        PageCase{"missing_pagination", R"({"data":[]})", "missing field `pagination` at line 1 column 11"},
        PageCase{"duplicate_data", R"({"data":[],"data":[],"pagination":[1,0,false,null]})",
                 "duplicate field `data` at line 1 column 17"},
        PageCase{"duplicate_pagination",
                 R"({"pagination":[1,0,false,null],"data":[],"pagination":1})",
                 "duplicate field `pagination` at line 1 column 53"},
        PageCase{"data_null", R"({"data":null})", "invalid type: null, expected a sequence at line 1 column 12"},
        PageCase{"data_object", R"({"data":{}})", "invalid type: map, expected a sequence at line 1 column 8"},
        PageCase{"data_string", R"({"data":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 11"},
        PageCase{"bad_row_fails_the_page", R"({"data":[{"id":"a","n":1},{"id":"b"}],"pagination":[1,0,false,null]})",
                 "missing field `n` at line 1 column 36"},
        PageCase{"pagination_without_limit_and_offset", R"({"data":[],"pagination":{"has_more":true}})",
                 "missing field `limit` at line 1 column 41"},
        PageCase{"pagination_missing_has_more", R"({"data":[],"pagination":{"limit":1,"offset":0}})",
                 "missing field `has_more` at line 1 column 46"},
        PageCase{"pagination_duplicate", R"({"data":[],"pagination":{"limit":1,"limit":1}})",
                 "duplicate field `limit` at line 1 column 42"},
        PageCase{"limit_negative", R"({"data":[],"pagination":{"limit":-1}})",
                 "invalid value: integer `-1`, expected u32 at line 1 column 35"},
        PageCase{"limit_too_large", R"({"data":[],"pagination":{"limit":4294967296}})",
                 "invalid value: integer `4294967296`, expected u32 at line 1 column 43"},
        PageCase{"limit_float", R"({"data":[],"pagination":{"limit":10.0}})",
                 "invalid type: floating point `10.0`, expected u32 at line 1 column 37"},
        PageCase{"offset_string", R"({"data":[],"pagination":{"limit":1,"offset":"0"}})",
                 "invalid type: string \"0\", expected u32 at line 1 column 47"},
        PageCase{"has_more_null", R"({"data":[],"pagination":{"limit":1,"offset":0,"has_more":null}})",
                 "invalid type: null, expected a boolean at line 1 column 61"},
        PageCase{"cursor_number", R"({"data":[],"pagination":{"limit":1,"offset":0,"has_more":true,"next_cursor":5}})",
                 "invalid type: integer `5`, expected a string at line 1 column 77"},
        PageCase{"pagination_not_a_record", R"({"data":[],"pagination":true})",
                 "invalid type: boolean `true`, expected struct Pagination at line 1 column 28"},
        PageCase{"pagination_array_too_short", R"([[],[50,0,true]])",
                 "invalid length 3, expected struct Pagination with 4 elements at line 1 column 15"},
        PageCase{"pagination_array_too_long", R"([[],[50,0,true,null,1]])", "trailing characters at line 1 column 21"},
        PageCase{"page_array_one_element", "[[]]", "invalid length 1, expected struct Page with 2 elements at line 1 column 4"},
        PageCase{"page_array_empty", "[]", "invalid length 0, expected struct Page with 2 elements at line 1 column 2"},
        PageCase{"page_array_three_elements", R"([[],[1,0,false,null],1])", "trailing characters at line 1 column 22"},
        PageCase{"page_array_trailing_comma", R"([[],[1,0,false,null],])", "trailing comma at line 1 column 22"},
        PageCase{"page_not_a_record", "\"page\"", "invalid type: string \"page\", expected struct Page at line 1 column 6"},
        PageCase{"page_null", "null", "invalid type: null, expected struct Page at line 1 column 4"},
        PageCase{"empty_body", "", "EOF while parsing a value at line 1 column 0"},
        PageCase{"blank_body", " \n\t ", "EOF while parsing a value at line 2 column 2"},
        PageCase{"not_json", "<html>", "expected value at line 1 column 1"},
        PageCase{"trailing_letter", R"({"data":[],"pagination":[1,0,false,null]}x)", "trailing characters at line 1 column 42"},
        PageCase{"cut_after_key", R"({"data")", "EOF while parsing an object at line 1 column 7"},
        PageCase{"no_colon", R"({"data" [])", "expected `:` at line 1 column 9"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PageEnvelope, NestingDeeperThan128LevelsIsRefused) {
  // The page and "data" take two levels, a row of any JSON the rest: 127
  // levels are read, the 128th is refused.
  auto nested = [](int depth) {
    // The brackets form one row made of arrays inside each other: nested(2) gives "data":[[[]]].
    // The pagination comes first and is complete, so depth is the one thing that can make this
    // body fail.
    return R"({"pagination":[1,0,false,null],"data":[)" + std::string(depth, '[') +
           std::string(depth, ']') + "]}";
  };
  // The row type is json::Value because it accepts any shape; a Tick row would be refused for its
  // type at the inner bracket, long before the depth matters. Here 2 + 125 makes 127 levels.
  auto fits = json::from_body<Page<json::Value>>(nested(125));
  EXPECT_TRUE(fits.has_value()) << fits.error().text();
  // One more bracket makes 2 + 126 = 128 levels, the first depth that is refused.
  auto deep = json::from_body<Page<json::Value>>(nested(126));
  ASSERT_FALSE(deep.has_value());
  // The description is the message without its line and column, so this check does not depend on
  // where the reader stopped.
  EXPECT_EQ(deep.error().description, "recursion limit exceeded");
  auto deep_value = page_value_from_text<json::Value>(nested(126));
  ASSERT_FALSE(deep_value.has_value());
  EXPECT_EQ(deep_value.error(), deep.error());
  // An undeclared member is skipped however deep it nests.
  auto skipped = json::from_body<TickPage>(R"({"x":)" + std::string(500, '[') + std::string(500, ']') +
                                           R"(,"data":[],"pagination":[1,0,false,null]})");
  // With 500 brackets the skipped member is far beyond the limit that stops a row, so this passes
  // only while skipping is not counted against that limit.
  EXPECT_TRUE(skipped.has_value()) << skipped.error().text();
}

TEST(PageEnvelope, CursorsAreOpaqueAndNullOrAbsentIsNone) {
  struct Case {
    const char* pagination;
    // An empty string and std::nullopt are different answers here: "" is a cursor the server sent,
    // while null or a missing member means there is none.
    std::optional<std::string> cursor;
  };
  const Case cases[] = {
      {R"({"limit":1,"offset":0,"has_more":true,"next_cursor":""})", std::string()},
      {R"({"limit":1,"offset":0,"has_more":true,"next_cursor":" abc "})", std::string(" abc ")},
      {R"({"limit":1,"offset":0,"has_more":true,"next_cursor":"\u0041b\n"})", std::string("Ab\n")},
      {R"({"limit":1,"offset":0,"has_more":true,"next_cursor":null})", std::nullopt},
      {R"({"limit":1,"offset":0,"has_more":true})", std::nullopt},
      {R"([1,0,true,null])", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string body = std::string(R"({"data":[],"pagination":)") + c.pagination + "}";
    auto typed = json::from_body<TickPage>(body);
    // A failure here leaves the whole test, not just this round of the loop, so the body is
    // printed to show which case it was.
    ASSERT_TRUE(typed.has_value()) << body;
    EXPECT_EQ(typed->pagination.next_cursor, c.cursor) << body;
    auto value = page_value_from_text<Tick>(body);
    ASSERT_TRUE(value.has_value()) << body;
    EXPECT_EQ(value->next_cursor, c.cursor) << body;
  }
}

TEST(PageEnvelope, PaginationIsWrittenWithEveryMember) {
  // The cursor is left unset in this Pagination and still shows up as null; the writer does not
  // drop the key.
  EXPECT_EQ(compact(write_pagination(Pagination{.limit = 100, .offset = 0, .has_more = false})),
            R"({"has_more":false,"limit":100,"next_cursor":null,"offset":0})");
  // The largest u32 must come out as a positive number, and an empty cursor as "" and not as null,
  // so the difference between empty and none survives writing.
  EXPECT_EQ(compact(write_pagination(
                Pagination{.limit = 4294967295u, .offset = 7, .has_more = true, .next_cursor = ""})),
            R"({"has_more":true,"limit":4294967295,"next_cursor":"","offset":7})");
}

TEST(PageEnvelope, TheValueReadingKeepsTheRowsInOrderAsTheWriterWritesThem) {
  // The three rows use swapped keys, the array form and the declared order. All of them must come
  // out as objects of the same shape, in the order a, b, c.
  auto page = page_value_from_text<Tick>(
      R"({"data":[{"n":-1,"id":"a"},["b",2],{"id":"c","n":3}],"pagination":[2,4,true,"next"]})");
  ASSERT_TRUE(page.has_value()) << page.error().text();
  EXPECT_EQ(compact(page->rows), R"([{"id":"a","n":-1},{"id":"b","n":2},{"id":"c","n":3}])");
  // The pagination came in as [2,4,true,"next"] and is matched by position: limit 2, offset 4,
  // has_more true, next_cursor "next".
  EXPECT_EQ(compact(page->pagination), R"({"has_more":true,"limit":2,"next_cursor":"next","offset":4})");
  EXPECT_EQ(page->next_cursor, "next");
}

TEST(PageEnvelope, NextCursorOfAWholePageValue) {
  // Here the whole page is one JSON value with no separate cursor field, so next_cursor_of has to
  // find the cursor inside it.
  auto page = json::value_from_text<TickPage>(R"({"data":[],"pagination":[1,0,true,"x"]})");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(next_cursor_of(*page), "x");
  auto last = json::value_from_text<TickPage>(R"({"data":[],"pagination":[1,0,true,null]})");
  ASSERT_TRUE(last.has_value());
  // A null cursor inside the value is reported as none, not as an empty string, in line with the
  // typed reading.
  EXPECT_EQ(next_cursor_of(*last), std::nullopt);
  // A default value holds no page at all; the answer is again none, so a caller need not check the
  // shape first.
  EXPECT_EQ(next_cursor_of(json::Value()), std::nullopt);
}

// ---- envelopes ------------------------------------------------------------------

struct EnvelopeCase {
  const char* name;
  // One body serves two payload types, and the next two fields say what each makes of it. They
  // differ where the data is null or absent.
  const char* body;
  const char* required;  // the result for a required payload: its JSON, or the error text
  const char* optional;  // the same for an optional payload ("null" for no record)
};
std::ostream& operator<<(std::ostream& os, const EnvelopeCase& c) { return os << c.name; }

class EnvelopeBodies : public ::testing::TestWithParam<EnvelopeCase> {};

// Runs both readings of one body and folds them into a single string, the compact JSON or the
// error text, which the table can compare directly. The checks inside are EXPECT because the
// ASSERT macros return without a value and cannot be used in a function that returns a string.
template <class Payload>
std::string outcome(std::string_view body) {
  auto typed = envelope_from_text<Payload>(body);
  auto value = envelope_value_from_text<Payload>(body);
  EXPECT_EQ(typed.has_value(), value.has_value()) << body;
  // This branch covers a failure of either reading; past it both results hold a value and may be
  // dereferenced.
  if (!typed || !value) {
    // With just one failure there is no pair of errors to compare. The returned words match no
    // table entry, so the calling test fails too.
    if (typed || value) return "readings differ";
    EXPECT_EQ(typed.error(), value.error());
    return value.error().text();
  }
  // The typed payload is written to JSON before the comparison; an optional payload without a
  // record becomes null on both sides.
  EXPECT_EQ(json::to_value(*typed), *value);
  return compact(*value);
}

TEST_P(EnvelopeBodies, ReadOrFailWithTheExactText) {
  const EnvelopeCase& c = GetParam();
  // The body is read afresh for each payload type, so a case stands for four readings in total.
  EXPECT_EQ(outcome<Tick>(c.body), c.required);
  EXPECT_EQ(outcome<std::optional<Tick>>(c.body), c.optional);
}

// For an optional payload, null and a missing member both give "null", but [] is still an error,
// because the array form must have its one element. In duplicate_data the required reading stops
// at the first null, column 12. The optional one accepts that null, remembers the key as seen and
// refuses the second "data" at column 19.
INSTANTIATE_TEST_SUITE_P(
    Envelope, EnvelopeBodies,
    ::testing::Values(
        EnvelopeCase{"object", R"({"data":{"id":"a","n":1}})", R"({"id":"a","n":1})", R"({"id":"a","n":1})"},
        EnvelopeCase{"extra_after", R"({"data":["a",1],"extra":1})", R"({"id":"a","n":1})", R"({"id":"a","n":1})"},
        EnvelopeCase{"extra_before", R"({"extra":[{}],"data":["a",1]})", R"({"id":"a","n":1})",
                     R"({"id":"a","n":1})"},
        EnvelopeCase{"array_form", R"([{"id":"a","n":1}])", R"({"id":"a","n":1})", R"({"id":"a","n":1})"},
        EnvelopeCase{"data_null", R"({"data":null})",
                     "invalid type: null, expected struct Tick at line 1 column 12", "null"},
        EnvelopeCase{"no_data", "{}", "missing field `data` at line 1 column 2", "null"},
        EnvelopeCase{"only_other_members", R"({"x":1})", "missing field `data` at line 1 column 7", "null"},
        EnvelopeCase{"array_form_null", "[null]", "invalid type: null, expected struct Tick at line 1 column 5",
                     "null"},
        EnvelopeCase{"empty_array", "[]", "invalid length 0, expected struct Envelope with 1 element at line 1 column 2",
                     "invalid length 0, expected struct Envelope with 1 element at line 1 column 2"},
        EnvelopeCase{"two_elements", R"([["a",1],1])", "trailing characters at line 1 column 10",
                     "trailing characters at line 1 column 10"},
        EnvelopeCase{"duplicate_data", R"({"data":null,"data":null})",
                     "invalid type: null, expected struct Tick at line 1 column 12",
                     "duplicate field `data` at line 1 column 19"},
        EnvelopeCase{"duplicate_data_valid", R"({"data":["a",1],"data":["a",1]})",
                     "duplicate field `data` at line 1 column 22", "duplicate field `data` at line 1 column 22"},
        EnvelopeCase{"not_a_record", "1", "invalid type: integer `1`, expected struct Envelope at line 1 column 1",
                     "invalid type: integer `1`, expected struct Envelope at line 1 column 1"},
        EnvelopeCase{"empty_body", "", "EOF while parsing a value at line 1 column 0",
                     "EOF while parsing a value at line 1 column 0"},
        EnvelopeCase{"trailing_blank", "{\"data\":[\"a\",1]} \r\n\t", R"({"id":"a","n":1})", R"({"id":"a","n":1})"},
        EnvelopeCase{"trailing_letter", R"({"data":["a",1]}x)", "trailing characters at line 1 column 17",
                     "trailing characters at line 1 column 17"}),
    [](const auto& info) { return std::string(info.param.name); });

// Elements may mix object and array form within one list. A single bad element refuses the list as
// a whole: in the second body the null occupies columns 18 to 21, and the error names its last
// character.
TEST(PageEnvelope, AListPayloadReadsEveryElement) {
  auto list = envelope_value_from_text<std::vector<Tick>>(R"({"data":[["a",1],{"id":"b","n":2}]})");
  ASSERT_TRUE(list.has_value()) << list.error().text();
  EXPECT_EQ(compact(*list), R"([{"id":"a","n":1},{"id":"b","n":2}])");
  auto bad = envelope_value_from_text<std::vector<Tick>>(R"({"data":[["a",1],null]})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "invalid type: null, expected struct Tick at line 1 column 21");
}

}  // namespace
}  // namespace veltrane::data::v2
