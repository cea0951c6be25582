// The catalogue's series records (the summary an event carries, and the
// full series of the series routes with its events), the count answer and
// the cursor record: read from bodies in both forms and written back as the
// JSON value Python sees; and the Python attributes each record's rows give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gamma/records/event.hpp"
#include "gamma/records/misc.hpp"
#include "gamma/records/series.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "gamma_test_util.hpp"

namespace veltrane::gamma {
namespace {

// The compact JSON of a reading, or "error: " and the error text.
template <class R>
std::string round_trip(std::string_view body) { return test_util::run<R>(body, false); }
// The helper with its flag set, so the body goes straight into the value with no record in
// between. This wrapper and round_trip share the signature of `Run`, which lets a table hold
// either as a plain function pointer.
template <class R>
std::string one_pass(std::string_view body) { return test_util::run<R>(body, true); }

using Run = std::string (*)(std::string_view);

// One row of a table, checked by both tests below against a single `expected`, so a difference
// between the two readings fails at least one of them. `name` becomes the last part of the test's
// name: GoogleTest wants it unique within its table and made of letters, digits and underscores.
struct Case {
  const char* name;
  Run run;       // the record's reading, then its writer
  Run run_once;  // the same record read in one pass into the value
  std::string body;
  std::string expected;  // compact JSON, or "error: " and the message
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name when it shows the
// parameter. Without it a failing case would be listed as raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

// Empty on purpose of sharing: the record type sits in the function pointers of each case, not in
// the fixture, so the tables for SeriesInfo, SeriesData and the small answers can all run the same
// two tests.
class GammaSeriesReading : public ::testing::TestWithParam<Case> {};

// The body is streamed into the failure text because the case's name alone doesn't show what was
// read. Errors are compared as whole strings, so both the wording and the line and column are part
// of what is checked.
TEST_P(GammaSeriesReading, GivesTheWrittenJsonOrTheError) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body), c.expected) << "body: " << c.body;
}

// Compares with the same `expected` as the test above, so the one-pass reading has to report the
// same first error at the same column, not merely refuse the same bodies.
TEST_P(GammaSeriesReading, InOnePassGivesTheSameJsonOrError) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run_once(c.body), c.expected) << "body: " << c.body;
}

// Assigning the template to a `Run` picks the instantiation for that record. The eight constants
// share one type, so the compiler accepts a row that pairs `kInfo` with `kDataOnce`; the two
// pointers of a row must be kept on the same record by hand.
constexpr Run kInfo = round_trip<SeriesInfo>;
constexpr Run kInfoOnce = one_pass<SeriesInfo>;
constexpr Run kData = round_trip<SeriesData>;
constexpr Run kDataOnce = one_pass<SeriesData>;
// CountResponse and Cursor have one member each, so their array forms hold one element: `[7]`
// reads as a count of 7 and `["c"]` as a cursor of "c".
constexpr Run kCount = round_trip<CountResponse>;
constexpr Run kCountOnce = one_pass<CountResponse>;
constexpr Run kCursor = round_trip<Cursor>;
constexpr Run kCursorOnce = one_pass<Cursor>;

// ---- SeriesInfo -------------------------------------------------------------------

// A written summary of which only id, slug and title are set.
#define INFO_JSON(id, slug, title)                                                         \
  "{\"active\":null,\"archived\":null,\"closed\":null,\"commentCount\":null,"              \
  "\"commentsEnabled\":null,\"competitive\":null,\"createdAt\":null,\"createdBy\":null,"   \
  "\"featured\":null,\"icon\":null,\"id\":" id ",\"image\":null,\"layout\":null,"          \
  "\"new\":null,\"publishedAt\":null,\"recurrence\":null,\"requiresTranslation\":null,"    \
  "\"restricted\":null,\"seriesType\":null,\"slug\":" slug ",\"startDate\":null,"          \
  "\"ticker\":null,\"title\":" title ",\"updatedAt\":null,\"updatedBy\":null,"             \
  "\"volume24hr\":null}"

// The array form of a summary: id, slug, title, then `nulls` nulls.
std::string info_array(std::size_t nulls) {
  // The bracket stays open here and is closed at the return. With the three strings in front,
  // `info_array(23)` has 26 elements, the full record; 22 gives one too few and 24 one too many.
  std::string out = R"(["1","s","t")";
  for (std::size_t i = 0; i < nulls; ++i) out += ",null";
  return out + "]";
}

// Columns count from 1 and mark the last character read. In `{"id":"1","id":"1",...}` the second
// key ends at column 14, so the duplicate is reported there before its value is read. A missing
// field is reported at the closing brace: column 2 for `{}`. An extra array element is reported at
// its own first character, hence the size of the 26-element text plus 1. A null optional member
// reads as absent but still counts as seen, which is why `"ticker":null` followed by
// `"ticker":"x"` is a duplicate.
const Case kInfoCases[] = {
    {"required_only", kInfo, kInfoOnce, R"({"id":"1","slug":"s","title":"t"})",
     INFO_JSON("\"1\"", "\"s\"", "\"t\"")},
    {"every_field", kInfo, kInfoOnce,
     R"({"requiresTranslation":true,"commentCount":0,"startDate":"2023-01-04",)"
     R"("volume24hr":0.125,"competitive":"high","commentsEnabled":false,)"
     R"("updatedAt":"u","createdAt":"c","updatedBy":"ub","createdBy":"cb",)"
     R"("publishedAt":"p","restricted":true,"featured":false,"new":true,"archived":true,)"
     R"("closed":true,"active":false,"layout":"l","icon":"ic","image":"im",)"
     R"("recurrence":"weekly","seriesType":"single","ticker":"TK","title":"T","slug":"s","id":"1"})",
     R"({"active":false,"archived":true,"closed":true,"commentCount":0,"commentsEnabled":false,)"
     R"("competitive":"high","createdAt":"c","createdBy":"cb","featured":false,"icon":"ic",)"
     R"("id":"1","image":"im","layout":"l","new":true,"publishedAt":"p","recurrence":"weekly",)"
     R"("requiresTranslation":true,"restricted":true,"seriesType":"single","slug":"s",)"
     R"("startDate":"2023-01-04","ticker":"TK","title":"T","updatedAt":"u","updatedBy":"ub",)"
     R"("volume24hr":0.125})"},
    {"nulls_are_absent", kInfo, kInfoOnce,
     R"({"id":"1","slug":"s","title":"t","ticker":null,"active":null,"volume24hr":null,"commentCount":null})",
     INFO_JSON("\"1\"", "\"s\"", "\"t\"")},
    {"undeclared_nested_member_skipped", kInfo, kInfoOnce,
     R"({"id":"1","x":{"id":[{"slug":null}]},"slug":"s","Id":"2","title":"t"})",
     INFO_JSON("\"1\"", "\"s\"", "\"t\"")},
    {"integer_volume_is_a_float", kInfo, kInfoOnce,
     R"({"id":"1","slug":"s","title":"t","volume24hr":12,"commentCount":-9223372036854775808})",
     R"({"active":null,"archived":null,"closed":null,"commentCount":-9223372036854775808,)"
     R"("commentsEnabled":null,"competitive":null,"createdAt":null,"createdBy":null,)"
     R"("featured":null,"icon":null,"id":"1","image":null,"layout":null,"new":null,)"
     R"("publishedAt":null,"recurrence":null,"requiresTranslation":null,"restricted":null,)"
     R"("seriesType":null,"slug":"s","startDate":null,"ticker":null,"title":"t",)"
     R"("updatedAt":null,"updatedBy":null,"volume24hr":12.0})"},
    {"empty_object", kInfo, kInfoOnce, "{}", "error: missing field `id` at line 1 column 2"},
    {"id_only", kInfo, kInfoOnce, R"({"id":"1"})", "error: missing field `slug` at line 1 column 10"},
    {"title_missing", kInfo, kInfoOnce, R"({"slug":"s","id":"1"})",
     "error: missing field `title` at line 1 column 21"},
    {"key_case_differs", kInfo, kInfoOnce, R"({"Id":"1","slug":"s","title":"t"})",
     "error: missing field `id` at line 1 column 33"},
    {"id_twice", kInfo, kInfoOnce, R"({"id":"1","id":"1","slug":"s","title":"t"})",
     "error: duplicate field `id` at line 1 column 14"},
    {"ticker_twice_first_null", kInfo, kInfoOnce, R"({"ticker":null,"ticker":"x"})",
     "error: duplicate field `ticker` at line 1 column 23"},
    {"slug_null", kInfo, kInfoOnce, R"({"id":"1","slug":null})",
     "error: invalid type: null, expected a string at line 1 column 21"},
    {"competitive_number", kInfo, kInfoOnce, R"({"competitive":0.5})",
     "error: invalid type: floating point `0.5`, expected a string at line 1 column 18"},
    {"volume_string", kInfo, kInfoOnce, R"({"volume24hr":"12"})",
     "error: invalid type: string \"12\", expected f64 at line 1 column 18"},
    {"comment_count_float", kInfo, kInfoOnce, R"({"commentCount":3.0})",
     "error: invalid type: floating point `3.0`, expected i64 at line 1 column 19"},
    {"comment_count_beyond_i64", kInfo, kInfoOnce, R"({"commentCount":9223372036854775808})",
     "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 35"},
    {"active_string", kInfo, kInfoOnce, R"({"active":"true"})",
     "error: invalid type: string \"true\", expected a boolean at line 1 column 16"},
    {"array_of_26", kInfo, kInfoOnce, info_array(23), INFO_JSON("\"1\"", "\"s\"", "\"t\"")},
    {"array_by_position", kInfo, kInfoOnce,
     R"(["1","s","t","TK",null,null,null,null,null,true,null,null,null,null,null,null,null,)"
     R"(null,null,null,null,"c",1.5,null,7,false])",
     R"({"active":true,"archived":null,"closed":null,"commentCount":7,"commentsEnabled":null,)"
     R"("competitive":"c","createdAt":null,"createdBy":null,"featured":null,"icon":null,)"
     R"("id":"1","image":null,"layout":null,"new":null,"publishedAt":null,"recurrence":null,)"
     R"("requiresTranslation":false,"restricted":null,"seriesType":null,"slug":"s",)"
     R"("startDate":null,"ticker":"TK","title":"t","updatedAt":null,"updatedBy":null,)"
     R"("volume24hr":1.5})"},
    {"empty_array", kInfo, kInfoOnce, "[]",
     "error: invalid length 0, expected struct SeriesInfo with 26 elements at line 1 column 2"},
    // No member has a default: the count is the number of elements.
    {"array_of_25", kInfo, kInfoOnce, info_array(22),
     "error: invalid length 25, expected struct SeriesInfo with 26 elements at line 1 column " +
         std::to_string(info_array(22).size())},
    {"array_of_27", kInfo, kInfoOnce, info_array(24),
     "error: trailing characters at line 1 column " + std::to_string(info_array(23).size() + 1)},
    {"array_id_null", kInfo, kInfoOnce, R"([null])",
     "error: invalid type: null, expected a string at line 1 column 5"},
    {"number", kInfo, kInfoOnce, "5",
     "error: invalid type: integer `5`, expected struct SeriesInfo at line 1 column 1"},
    {"boolean", kInfo, kInfoOnce, "false",
     "error: invalid type: boolean `false`, expected struct SeriesInfo at line 1 column 5"},
};
// The lambda names each test after its case; without it GoogleTest would number them, and
// inserting a row would rename all the tests after it.
INSTANTIATE_TEST_SUITE_P(SeriesInfo, GammaSeriesReading, ::testing::ValuesIn(kInfoCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- SeriesData -------------------------------------------------------------------

// The written event of an event body, as the Event record gives it.
std::string event_json(std::string_view body) {
  // Called while kDataCases is being built, before main runs. The expected text of a series
  // therefore comes from the Event record's own reader and writer, so those cases check how a
  // series holds its events, not how an event is written.
  auto e = json::from_text<Event>(body);
  // EXPECT and not ASSERT, since ASSERT can't be used in a function that returns a value. The
  // streamed part is evaluated only on failure, so `error()` isn't called on a good reading; the
  // return below then avoids dereferencing a failed one.
  EXPECT_TRUE(e) << e.error().text();
  return e ? json::to_compact(json::to_value(*e)) : "";
}

// The six required members without braces, so that a case can append its own after them. The text
// is 77 characters long and the columns below depend on it: with `{` in front and `,"tags":null`
// behind, the null ends at 1 + 77 + 12 = 90, the column that the tags_null case expects. Changing
// a value here shifts those columns.
#define DATA_REQUIRED R"("id":"1","slug":"s","title":"t","active":true,"closed":false,"archived":false)"
// Both arguments are joined in as neighbouring string literals, so they must be literals
// themselves. Text from event_json can't be passed, which is why the cases with events spell out
// their expected JSON. Lists that were left out are written as `[]`, while other absent members
// are written as null.
#define DATA_JSON(tags, events)                                                           \
  "{\"active\":true,\"archived\":false,\"closed\":false,\"competitive\":null,"            \
  "\"description\":null,\"events\":" events ",\"icon\":null,\"id\":\"1\",\"image\":null," \
  "\"liquidity\":null,\"slug\":\"s\",\"tags\":" tags ",\"title\":\"t\",\"volume\":null}"

// The array form of a series of `n` elements: the six required members,
// the two lists empty, null elsewhere.
std::string data_array(std::size_t n) {
  // In place order: tags stand at 9 and events at 12, and the required booleans at 6, 7 and 8. The
  // lists need `[]` because null is refused for them, as the array_tags_null case shows.
  constexpr std::string_view all[] = {R"("1")", R"("s")", R"("t")", "null", "null", "null", "true",
                                      "false", "false", "[]", "null", "null", "[]", "null"};
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    // Past the 14 known places a plain `1` is added, so `data_array(15)` is a full series followed
    // by one element too many.
    out += i < std::size(all) ? all[i] : "1";
  }
  return out + "]";
}

// An event in its array form: the id, then every other member empty.
std::string event_array(std::string_view id) {
  // The id is put between quotes without any escaping, so it must not contain a quote or a
  // backslash.
  std::string out = "[\"" + std::string(id) + "\"";
  // Counting from 1 leaves place 0 to the id and gives 81 elements in all. Places 47 to 50 get
  // `[]` and the others null. The every_member case expects `event_array("e2")` to read the same
  // as `{"id":"e2"}`, so a wrong count or a list in the wrong place shows up there.
  for (int i = 1; i < 81; ++i) out += i >= 47 && i <= 50 ? ",[]" : ",null";
  return out + "]";
}

// Puts a series summary inside an event that itself goes inside a series. Being constexpr, it is
// ready before kDataCases is initialised and passes it to event_json.
constexpr std::string_view kEvent =
    R"({"id":"e1","title":"Game 1","liquidity":10,"series":[{"id":"1","slug":"s","title":"t"}]})";

// A list may be missing from an object but may not be null, unlike the optional members. When
// several required members are missing, the error names the first in the record's order: with
// title and closed both absent it is `title`. In the array form, 9 elements end just before tags;
// that list is filled in as empty, and the reading fails at place 10, which has no default, so the
// length given is 10. With 12 elements events is filled in and place 13 fails. With 8 elements the
// required boolean at place 8 fails at once.
const Case kDataCases[] = {
    {"required_only", kData, kDataOnce, "{" DATA_REQUIRED "}", DATA_JSON("[]", "[]")},
    {"every_member", kData, kDataOnce,
     R"({"competitive":"0.9","events":[)" + std::string(kEvent) + "," + event_array("e2") + R"(,{"id":"e3"}],)"
     R"("liquidity":2.5,"volume":12,"tags":["nba","sports"],"archived":true,"closed":true,)"
     R"("active":false,"icon":"ic","image":"im","description":"d","title":"T","slug":"nba",)"
     R"("id":"9","extra":[{"events":null}]})",
     R"({"active":false,"archived":true,"closed":true,"competitive":"0.9","description":"d",)"
     R"("events":[)" + event_json(kEvent) + "," + event_json(R"({"id":"e2"})") + "," +
         event_json(R"({"id":"e3"})") +
         R"(],"icon":"ic","id":"9","image":"im","liquidity":2.5,"slug":"nba",)"
         R"("tags":["nba","sports"],"title":"T","volume":12.0})"},
    {"empty_lists", kData, kDataOnce, "{" DATA_REQUIRED R"(,"tags":[],"events":[]})",
     DATA_JSON("[]", "[]")},
    {"nulls_are_absent", kData, kDataOnce,
     "{" DATA_REQUIRED R"(,"description":null,"volume":null,"competitive":null})",
     DATA_JSON("[]", "[]")},
    {"active_missing", kData, kDataOnce,
     R"({"id":"1","slug":"s","title":"t","closed":false,"archived":false})",
     "error: missing field `active` at line 1 column 65"},
    {"title_and_closed_missing", kData, kDataOnce,
     R"({"id":"1","slug":"s","active":true,"archived":false})",
     "error: missing field `title` at line 1 column 52"},
    {"active_null", kData, kDataOnce, R"({"active":null})",
     "error: invalid type: null, expected a boolean at line 1 column 14"},
    {"tags_null", kData, kDataOnce, "{" DATA_REQUIRED R"(,"tags":null})",
     "error: invalid type: null, expected a sequence at line 1 column 90"},
    {"tag_number", kData, kDataOnce, R"({"tags":["a",5]})",
     "error: invalid type: integer `5`, expected a string at line 1 column 14"},
    {"events_null", kData, kDataOnce, R"({"events":null})",
     "error: invalid type: null, expected a sequence at line 1 column 14"},
    {"event_number", kData, kDataOnce, R"({"events":[5]})",
     "error: invalid type: integer `5`, expected struct Event at line 1 column 12"},
    {"event_without_id_fails_the_series", kData, kDataOnce,
     "{" DATA_REQUIRED R"(,"events":[{"id":"e"},{"title":"x"}]})",
     "error: missing field `id` at line 1 column 113"},
    {"volume_string", kData, kDataOnce, R"({"volume":"12"})",
     "error: invalid type: string \"12\", expected f64 at line 1 column 14"},
    {"competitive_number", kData, kDataOnce, R"({"competitive":0.5})",
     "error: invalid type: floating point `0.5`, expected a string at line 1 column 18"},
    {"tags_twice_first_empty", kData, kDataOnce, R"({"tags":[],"tags":["a"]})",
     "error: duplicate field `tags` at line 1 column 17"},
    {"array_of_14", kData, kDataOnce, data_array(14), DATA_JSON("[]", "[]")},
    {"array_with_values", kData, kDataOnce,
     R"(["1","s","t",null,null,null,true,false,false,["x"],1,null,[{"id":"e"}],"c"])",
     R"({"active":true,"archived":false,"closed":false,"competitive":"c","description":null,)"
     R"("events":[)" + event_json(R"({"id":"e"})") +
         R"(],"icon":null,"id":"1","image":null,"liquidity":null,"slug":"s","tags":["x"],)"
         R"("title":"t","volume":1.0})"},
    // The lists at 9 and 12 may be left off; the count is the next member's.
    {"array_of_9", kData, kDataOnce, data_array(9),
     "error: invalid length 10, expected struct SeriesData with 14 elements at line 1 column " +
         std::to_string(data_array(9).size())},
    {"array_of_10", kData, kDataOnce, data_array(10),
     "error: invalid length 10, expected struct SeriesData with 14 elements at line 1 column " +
         std::to_string(data_array(10).size())},
    {"array_of_12", kData, kDataOnce, data_array(12),
     "error: invalid length 13, expected struct SeriesData with 14 elements at line 1 column " +
         std::to_string(data_array(12).size())},
    {"array_of_13", kData, kDataOnce, data_array(13),
     "error: invalid length 13, expected struct SeriesData with 14 elements at line 1 column " +
         std::to_string(data_array(13).size())},
    {"array_of_8", kData, kDataOnce, data_array(8),
     "error: invalid length 8, expected struct SeriesData with 14 elements at line 1 column " +
         std::to_string(data_array(8).size())},
    {"array_of_15", kData, kDataOnce, data_array(15),
     "error: trailing characters at line 1 column " + std::to_string(data_array(14).size() + 1)},
    {"array_tags_null", kData, kDataOnce,
     R"(["1","s","t",null,null,null,true,false,false,null])",
     "error: invalid type: null, expected a sequence at line 1 column 49"},
    {"null", kData, kDataOnce, "null",
     "error: invalid type: null, expected struct SeriesData at line 1 column 4"},
};
// Names such as required_only and every_field-like cases recur between the tables; the SeriesData
// prefix keeps these tests apart from those of SeriesInfo.
INSTANTIATE_TEST_SUITE_P(SeriesData, GammaSeriesReading, ::testing::ValuesIn(kDataCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- CountResponse and Cursor ----------------------------------------------------------

const Case kSmallCases[] = {
    {"count", kCount, kCountOnce, R"({"count":5})", R"({"count":5})"},
    {"count_largest", kCount, kCountOnce, R"({"x":[1],"count":18446744073709551615,"y":{}})",
     R"({"count":18446744073709551615})"},
    {"count_array_form", kCount, kCountOnce, "[7]", R"({"count":7})"},
    {"count_missing", kCount, kCountOnce, R"({"total":5})",
     "error: missing field `count` at line 1 column 11"},
    {"count_negative", kCount, kCountOnce, R"({"count":-1})",
     "error: invalid value: integer `-1`, expected u64 at line 1 column 11"},
    {"count_float", kCount, kCountOnce, R"({"count":1.5})",
     "error: invalid type: floating point `1.5`, expected u64 at line 1 column 12"},
    {"count_beyond_u64", kCount, kCountOnce, R"({"count":18446744073709551616})",
     "error: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 "
     "column 29"},
    {"count_string", kCount, kCountOnce, R"({"count":"5"})",
     "error: invalid type: string \"5\", expected u64 at line 1 column 12"},
    {"count_null", kCount, kCountOnce, R"({"count":null})",
     "error: invalid type: null, expected u64 at line 1 column 13"},
    {"count_twice", kCount, kCountOnce, R"({"count":1,"count":1})",
     "error: duplicate field `count` at line 1 column 18"},
    {"count_empty_array", kCount, kCountOnce, "[]",
     "error: invalid length 0, expected struct CountResponse with 1 element at line 1 column 2"},
    {"count_array_of_2", kCount, kCountOnce, "[1,2]", "error: trailing characters at line 1 column 4"},
    {"count_bare_number", kCount, kCountOnce, "5",
     "error: invalid type: integer `5`, expected struct CountResponse at line 1 column 1"},
    {"cursor_empty", kCursor, kCursorOnce, "{}", R"({"nextCursor":null})"},
    {"cursor_text", kCursor, kCursorOnce, R"({"nextCursor":"MTAw"})", R"({"nextCursor":"MTAw"})"},
    {"cursor_snake_key_is_undeclared", kCursor, kCursorOnce, R"({"next_cursor":"x"})",
     R"({"nextCursor":null})"},
    {"cursor_number", kCursor, kCursorOnce, R"({"nextCursor":5})",
     "error: invalid type: integer `5`, expected a string at line 1 column 15"},
    {"cursor_array_form", kCursor, kCursorOnce, R"(["c"])", R"({"nextCursor":"c"})"},
    {"cursor_empty_array", kCursor, kCursorOnce, "[]",
     "error: invalid length 0, expected struct Cursor with 1 element at line 1 column 2"},
};
// Both records share this table, so the names begin with count or cursor to stay unique. For the
// count, -1 is an integer out of range and gives "invalid value", while 18446744073709551616 is
// one above the u64 maximum, is read as a floating point number and gives "invalid type".
INSTANTIATE_TEST_SUITE_P(SmallAnswers, GammaSeriesReading, ::testing::ValuesIn(kSmallCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Writing values no answer text can carry -------------------------------------

TEST(GammaSeriesWriter, FloatsThatAreNotFiniteAreNull) {
  // The record is filled by hand because JSON text has no way to spell infinity or NaN, so no body
  // could bring the writer into this state.
  SeriesData s;
  s.id = "1";
  s.slug = "s";
  s.title = "t";
  s.active = true;
  s.volume = std::numeric_limits<double>::infinity();
  s.liquidity = std::numeric_limits<double>::quiet_NaN();
  // Given in reverse alphabetical order, so that the check below would notice a writer that sorted
  // lists the way object keys are ordered.
  s.tags = {"b", "a"};
  Event e;
  e.id = "e";
  // A negative infinity one level down shows that the rule also reaches floats of records nested
  // in a list.
  e.openInterest = -std::numeric_limits<double>::infinity();
  s.events.push_back(e);
  const json::Value v = json::to_value(s);
  // The key stays in the object with a null value instead of being dropped, which the total of 14
  // members below confirms.
  EXPECT_TRUE(v.find("volume")->is_null());
  EXPECT_TRUE(v.find("liquidity")->is_null());
  EXPECT_EQ(json::to_compact(*v.find("tags")), R"(["b","a"])");
  EXPECT_TRUE(v.find("events")->as_array().at(0).find("openInterest")->is_null());
  EXPECT_EQ(v.as_object().size(), 14u);

  // Every key, in byte order.
  std::vector<std::string> keys;
  // The keys are copied into strings so that the whole list, order included, can be compared in
  // one step. Byte order here is the same as alphabetical order, since the keys start with
  // lower-case letters.
  for (const json::MemberRef m : v.as_object()) keys.emplace_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "archived", "closed", "competitive",
                                            "description", "events", "icon", "id", "image",
                                            "liquidity", "slug", "tags", "title", "volume"}));
}

// The kind follows the value for integers and the member's type for floats. `commentCount` is
// signed, yet 5 is written as UInt and -5 as Int; `volume24hr` is Float even when it holds the
// whole number 3, which is why texts above show `12` coming back as `12.0`.
TEST(GammaSeriesWriter, NumberKinds) {
  SeriesInfo info;
  info.commentCount = 5;
  info.volume24hr = 3;
  const json::Value i = json::to_value(info);
  EXPECT_EQ(i.find("commentCount")->kind(), json::Kind::UInt);
  EXPECT_EQ(i.find("volume24hr")->kind(), json::Kind::Float);
  info.commentCount = -5;
  EXPECT_EQ(json::to_value(info).find("commentCount")->kind(), json::Kind::Int);

  const json::Value c = json::to_value(CountResponse{std::numeric_limits<std::uint64_t>::max()});
  // ASSERT ends the test on a wrong kind, so `as_uint` below is reached only for a UInt. The
  // largest u64 is used because it fits neither a signed 64-bit integer nor, exactly, a double, so
  // a detour through either would change it.
  ASSERT_EQ(c.find("count")->kind(), json::Kind::UInt);
  EXPECT_EQ(c.find("count")->as_uint(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(json::to_compact(c), R"({"count":18446744073709551615})");
}

// ---- The Python classes' attributes -----------------------------------------------
//
// What each record's rows give its Python class: the class name and the
// attributes in order, each with the key it reads, and whether it reads that
// key alone (fixed) or finds it by its camelCase form.

struct Attribute {
  // The name is owned because snake() may build it on the spot. The key is a view, so the
  // characters it points to must outlive the Attribute.
  std::string name;
  std::string_view key;
  // False by default, so the expected lists below name it only where a row is fixed.
  bool fixed = false;
  friend bool operator==(const Attribute&, const Attribute&) = default;
};

// Lets a failed comparison show a row as text, for example `volume_24hr -> volume24hr (fixed)`.
std::ostream& operator<<(std::ostream& os, const Attribute& a) {
  return os << a.name << " -> " << a.key << (a.fixed ? " (fixed)" : "");
}

// Puts an underscore before each capital and lowers it: negRiskMarketId becomes
// neg_risk_market_id. Digits pass through unchanged, so volume24hr stays as it is, and a row whose
// attribute is volume_24hr has to give that name itself.
std::string snake(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') {
      // A capital at the very start gets no underscore: `Id` becomes `id`, not `_id`.
      if (!out.empty()) out += '_';
      c = static_cast<char>(c - 'A' + 'a');
    }
    out += c;
  }
  return out;
}

// The lookup rule that attributes() checks names against: underscores are dropped and a lower-case
// letter right after one is raised, so start_date becomes startDate. It doesn't undo snake() in
// each case, since volume_24hr and volume24hr both give volume24hr.
std::string camel(std::string_view name) {
  std::string out;
  bool up = false;
  for (char c : name) {
    if (c == '_') {
      up = true;
      continue;
    }
    out += up && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    // Cleared after any character, digits included. In volume_1wk the `1` uses up the underscore
    // and `w` stays small, giving volume1wk; if just letters cleared it, the result would be
    // volume1Wk.
    up = false;
  }
  return out;
}

// The name set in the record's options wins; when that is empty the record's JSON name is used,
// the one that error texts such as "expected struct Event" carry.
template <class R>
std::string class_name() {
  constexpr json::RecordOptions o = json::detail::record_options<R>();
  return std::string(o.class_name.empty() ? R::json_name : o.class_name);
}

// The attributes as the class makes them from the rows (placed ones in their
// places when any row has a place, else every exposed row in order).
template <class R>
std::vector<Attribute> attributes() {
  constexpr json::RecordOptions o = json::detail::record_options<R>();
  const auto rows = R::json_fields();
  // Place 0 stands for "no place". A single placed row switches the whole record to places, so
  // giving a place to one row takes the attributes of all unplaced rows away.
  const bool placed = std::any_of(rows.begin(), rows.end(), [](const auto& f) { return f.attr_pos != 0; });
  std::vector<std::pair<std::uint16_t, Attribute>> out;
  for (const auto& f : rows) {
    // Hidden rows are left out in both modes, even when they have a place; such a gap then fails
    // the check of places below.
    if (!f.exposed || (placed && f.attr_pos == 0)) continue;
    // A name written in the row comes first. Otherwise the naming option decides between the
    // snake_case form of the key and the key unchanged.
    std::string name = !f.attr.empty()                       ? std::string(f.attr)
                       : o.naming == json::Naming::SnakeCase ? snake(f.key)
                                                             : std::string(f.key);
    out.push_back({f.attr_pos, {std::move(name), f.key, f.fixed_key}});
  }
  // The sort must be stable: in a record without places each position is 0, and it is stability
  // that keeps the rows in their declared order.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Attribute> result;
  for (auto& [pos, a] : out) {
    if (placed) {
      // `result` grows by one per row, so its size plus 1 is the place due next. Places 1, 2, 2
      // fail at the third row, where 2 meets 3, and 1, 3 fails at the second, so doubled places
      // and gaps are both caught.
      EXPECT_EQ(pos, result.size() + 1) << "places run 1, 2, 3 ... in " << R::json_name;
    }
    // A rule-based attribute must reach its key by the lookup rule.
    if (!a.fixed) {
      // Either form will do: next_cursor reaches nextCursor through camel(), and id is its own
      // key. Fixed rows are exempt because they read their key directly. This is the last use of
      // `a` before its contents are moved out.
      EXPECT_TRUE(camel(a.name) == a.key || a.name == a.key) << a;
    }
    result.push_back(std::move(a));
  }
  return result;
}

// An event's array form has 81 elements, but 30 of them become attributes. The comparison includes
// the order, so moving a row's place fails the test even if the set of names stays the same.
TEST(GammaRecordClasses, EventHasThirtyAttributes) {
  EXPECT_EQ(class_name<Event>(), "Event");
  const std::vector<Attribute> expected = {
      {"id", "id"},
      {"ticker", "ticker"},
      {"slug", "slug"},
      {"title", "title"},
      {"subtitle", "subtitle"},
      {"description", "description"},
      {"start_date", "startDate"},
      {"end_date", "endDate"},
      {"image", "image"},
      {"icon", "icon"},
      {"active", "active"},
      {"closed", "closed"},
      {"archived", "archived"},
      {"featured", "featured"},
      {"restricted", "restricted"},
      {"liquidity", "liquidity"},
      {"open_interest", "openInterest"},
      {"volume_24hr", "volume24hr", true},
      {"volume_1wk", "volume1wk", true},
      {"volume_1mo", "volume1mo", true},
      {"markets", "markets"},
      {"tags", "tags"},
      {"series", "series"},
      {"neg_risk", "negRisk"},
      {"neg_risk_market_id", "negRiskMarketId"},
      {"created_at", "createdAt"},
      {"updated_at", "updatedAt"},
      {"category", "category"},
      {"comments_enabled", "commentsEnabled"},
      {"competitive", "competitive"},
  };
  EXPECT_EQ(attributes<Event>(), expected);
}

// Half of the 26 members have an attribute. Others, such as layout and publishedAt, are still read
// and written, as the every_field case shows, but can't be found here.
TEST(GammaRecordClasses, SeriesInfoHasThirteenAttributes) {
  EXPECT_EQ(class_name<SeriesInfo>(), "SeriesInfo");
  const std::vector<Attribute> expected = {
      {"id", "id"},
      {"slug", "slug"},
      {"title", "title"},
      {"ticker", "ticker"},
      {"series_type", "seriesType"},
      {"recurrence", "recurrence"},
      {"image", "image"},
      {"icon", "icon"},
      {"active", "active"},
      {"closed", "closed"},
      {"archived", "archived"},
      {"volume_24hr", "volume24hr", true},
      {"comment_count", "commentCount"},
  };
  EXPECT_EQ(attributes<SeriesInfo>(), expected);
}

TEST(GammaRecordClasses, SeriesDataCountAndCursor) {
  EXPECT_EQ(class_name<SeriesData>(), "SeriesData");
  // Read from left to right, line by line. All 14 members are present, with tags at index 9 and
  // events at index 12, the same places they have in the array form.
  const std::vector<Attribute> series = {
      {"id", "id"},          {"slug", "slug"},       {"title", "title"},
      {"description", "description"},                {"image", "image"},
      {"icon", "icon"},      {"active", "active"},   {"closed", "closed"},
      {"archived", "archived"},                      {"tags", "tags"},
      {"volume", "volume"},  {"liquidity", "liquidity"},
      {"events", "events"},  {"competitive", "competitive"},
  };
  EXPECT_EQ(attributes<SeriesData>(), series);

  EXPECT_EQ(class_name<CountResponse>(), "CountResponse");
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(attributes<CountResponse>(), (std::vector<Attribute>{{"count", "count"}}));

  // `next_cursor` tries "nextCursor", then "next_cursor".
  EXPECT_EQ(class_name<Cursor>(), "Cursor");
  EXPECT_EQ(attributes<Cursor>(), (std::vector<Attribute>{{"next_cursor", "nextCursor"}}));
}

}  // namespace
}  // namespace veltrane::gamma
