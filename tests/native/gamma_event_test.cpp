// The catalogue's event record read from answer bodies (object and array
// forms, on their own and in lists) and written back as the JSON value that
// Python sees. Each table case reads a body and shows either the compact
// JSON of the writer or the error text with its position; every case runs
// through both readings (into the record and then written, and in one pass
// into the value).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gamma/records/event.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "gamma_test_util.hpp"

namespace veltrane::gamma {
namespace {

// The compact JSON of a reading, or "error: " and the error text.
template <class R>
std::string round_trip(std::string_view body) { return test_util::run<R>(body, false); }
// Differs from round_trip in the flag alone: true selects the reading straight into the value,
// false the one that goes through the record. Both give the same kind of text, so one expected
// string can be compared with either.
template <class R>
std::string one_pass(std::string_view body) { return test_util::run<R>(body, true); }

// The 81 keys of a written event, in the value's (byte) order.
constexpr std::string_view kEventKeys[] = {
    "active", "archived", "automaticallyActive", "automaticallyResolved", "cantEstimate",
    "carouselMap", "category", "closed", "closedTime", "commentsEnabled", "competitive",
    "createdAt", "createdBy", "creationDate", "cyom", "deploying", "deployingTimestamp",
    "description", "disqusThread", "elapsed", "enableNegRisk", "enableOrderBook", "endDate",
    "endDateIso", "ended", "estimateValue", "eventDate", "eventWeek", "featured",
    "featuredImage", "featuredOrder", "finishedTimestamp", "gameStatus", "gmpChartMode", "icon",
    "id", "image", "isTemplate", "liquidity", "liquidityAmm", "liquidityClob", "live", "markets",
    "negRisk", "negRiskFeeBips", "negRiskMarketId", "new", "openInterest", "parentEvent",
    "pendingDeployment", "period", "published_at", "resolutionSource", "restricted",
    "scheduleDeploymentTimestamp", "score", "series", "seriesSlug", "showAllOutcomes",
    "showMarketImages", "slug", "sortBy", "spreadsMainLine", "startDate", "startDateIso",
    "startTime", "subEvents", "subcategory", "subtitle", "tags", "templateVariables", "ticker",
    "title", "totalsMainLine", "tweetCount", "updatedAt", "updatedBy", "volume1mo", "volume1wk",
    "volume1yr", "volume24hr",
};

using Members = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// The compact text of a written event: `set` gives members by key, the four
// lists default to [] and every other member to null.
std::string event_json(Members set) {
  // Keys come from kEventKeys and not from `set`, so the order in which a case lists its members
  // doesn't matter. The other side of this is that a key in `set` which kEventKeys lacks is
  // dropped without a word, and a misspelt key in a case then shows up as an unexpected null.
  std::string out = "{";
  for (std::string_view key : kEventKeys) {
    std::string_view value = "null";
    // Runs before the overrides below, so a case that gives one of these lists replaces the []
    // like any other default.
    if (key == "subEvents" || key == "markets" || key == "tags" || key == "series") value = "[]";
    // There is no early exit: if `set` names a key twice, the later entry wins.
    for (const auto& [k, v] : set)
      if (k == key) value = v;
    // A length of 1 means that only the opening brace has been written, so the first member gets
    // no comma before it.
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    // Values go in as raw JSON and are not quoted or escaped here. A text must therefore bring its
    // own quotes: "\"e1\"" gives "id":"e1", while a bare e1 would give an expected text that is
    // not JSON.
    out += value;
  }
  return out + "}";
}

// An event's array form of `n` elements: "e1" at position 0, the four lists
// (positions 47 to 50) empty, null elsewhere; `set` replaces elements.
std::string event_array(std::size_t n,
                        std::initializer_list<std::pair<std::size_t, std::string_view>> set = {}) {
  // Elements follow the declaration order of the record's fields, which is not the sorted order of
  // kEventKeys: id is at position 0 here but stands between icon and image there.
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    // With n = 46 the last position is 45, so no list is written at all; n = 49 writes the lists
    // at 47 and 48 and leaves off those at 49 and 50. The short-array cases rely on this.
    std::string_view value = i == 0 ? "\"e1\"" : (i >= 47 && i <= 50) ? "[]" : "null";
    // An entry whose position is n or more has no effect, because the outer loop never reaches it.
    // The array grows only through n.
    for (const auto& [p, v] : set)
      if (p == i) value = v;
    if (i > 0) out += ',';
    out += value;
  }
  return out + "]";
}

// "error: <message> at line 1 column <the text's length>": an error placed
// at the last byte of a one-line text (a record's closing bracket).
std::string error_at_end(std::string_view message, std::string_view text) {
  // Columns count bytes from 1, so in a text without line breaks the length is also the column of
  // the last byte: "[]" has length 2 and its bracket is at column 2. With a line break in the text
  // the column would be wrong.
  return "error: " + std::string(message) + " at line 1 column " + std::to_string(text.size());
}

// The name becomes part of the test's name, so it must be unique within its table and consist of
// letters, digits and underscores, or GoogleTest refuses it. Two tables may share a name, as
// "id_null" does, since the prefix of each suite keeps them apart.
struct Case {
  const char* name;
  std::string body;
  std::string expected;  // compact JSON, or "error: " and the message
};

// GoogleTest prints the parameter of a failed test through this operator. Without it the output
// would be a dump of the struct's bytes instead of the case's name.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

// Holds no state. Each row of each table instantiated below runs once through both TEST_P bodies,
// so a new row checks both readings without further code.
class GammaEventReading : public ::testing::TestWithParam<Case> {};

TEST_P(GammaEventReading, GivesTheWrittenJsonOrTheError) {
  const Case& c = GetParam();
  EXPECT_EQ(round_trip<Event>(c.body), c.expected) << "body: " << c.body;
}

TEST_P(GammaEventReading, InOnePassGivesTheSameJsonOrError) {
  const Case& c = GetParam();
  EXPECT_EQ(one_pass<Event>(c.body), c.expected) << "body: " << c.body;
}

// Built when the program starts, by a call to event_json. It has to stand above the case tables:
// objects of this kind in one source file are initialised in the order of their definitions, and
// the tables copy this string into their rows.
const std::string kMinimal = event_json({{"id", "\"e1\""}});

// The column depends on the kind of error. A scalar of the wrong type is reported at its last
// byte: in {"id":null} the null covers bytes 7 to 10, giving 10. An object or array in the wrong
// place is reported just before its opening byte: the brace after "tags": is byte 18, the error
// says 17. A repeated key is reported at its closing quote, a missing field at the object's
// closing brace. The literal "\x92" "05:00" is split because a hex escape would otherwise take in
// the digits that follow.
const Case kObjectCases[] = {
    {"only_id", R"({"id":"e1"})", kMinimal},
    {"empty_id_and_empty_text_are_texts", R"({"id":"","title":""})",
     event_json({{"id", "\"\""}, {"title", "\"\""}})},
    {"null_leaves_optionals_absent",
     R"({"title":null,"id":"e1","liquidity":null,"negRisk":null,"eventWeek":null})", kMinimal},
    {"integer_for_float_is_a_float", R"({"id":"e1","liquidity":3,"competitive":-2})",
     event_json({{"id", "\"e1\""}, {"liquidity", "3.0"}, {"competitive", "-2.0"}})},
    {"integers_keep_their_sign", R"({"id":"e1","eventWeek":0,"tweetCount":-7,"negRiskFeeBips":25})",
     event_json({{"id", "\"e1\""}, {"eventWeek", "0"}, {"tweetCount", "-7"},
                 {"negRiskFeeBips", "25"}})},
    {"dates_stay_texts_as_sent",
     R"({"id":"e1","startDate":"2024-01-01 10:00:00−05:00","closedTime":"not a date"})",
     event_json({{"id", "\"e1\""},
                 {"startDate", "\"2024-01-01 10:00:00\xE2\x88\x92" "05:00\""},
                 {"closedTime", "\"not a date\""}})},
    {"undeclared_and_case_differing_keys_skipped",
     R"({"id":"1","Title":"x","publishedAt":"y","":1,"x":2,"x":[3],"ID":"2"})",
     event_json({{"id", "\"1\""}})},
    {"deeply_nested_undeclared_value_skipped",
     R"({"id":"1","deep":)" + std::string(300, '[') + "{\"a\":" + std::string(300, '[') +
         std::string(300, ']') + "}" + std::string(300, ']') + R"(,"title":"t"})",
     event_json({{"id", "\"1\""}, {"title", "\"t\""}})},
    {"key_written_with_an_escape", R"({"\u0069d":"1","sub\u0074itle":"s"})",
     event_json({{"id", "\"1\""}, {"subtitle", "\"s\""}})},
    {"sub_events_in_order", R"({"id":"1","subEvents":["b","a",""]})",
     event_json({{"id", "\"1\""}, {"subEvents", R"(["b","a",""])"}})},
    {"empty_lists", R"({"id":"1","subEvents":[],"markets":[],"tags":[],"series":[]})",
     event_json({{"id", "\"1\""}})},
    {"whitespace_everywhere", " \t\r\n{ \"id\" :\n\"1\" , \"live\" : true } \n",
     event_json({{"id", "\"1\""}, {"live", "true"}})},
    {"skipped_member_with_cut_off_number_at_the_end", R"({"id":"1","x":-)",
     "error: EOF while parsing a value at line 1 column 15"},

    {"empty_object", "{}", "error: missing field `id` at line 1 column 2"},
    {"missing_id_after_members", R"({"title":"t", "x":{"id":"1"}})",
     "error: missing field `id` at line 1 column 29"},
    {"member_error_comes_before_missing_id", R"({"title":5})",
     "error: invalid type: integer `5`, expected a string at line 1 column 10"},
    {"id_twice", R"({"id":"1","id":"2"})", "error: duplicate field `id` at line 1 column 14"},
    // Placed after the whitespace that follows the repeated key.
    {"id_twice_before_colon_or_value", R"({"id":"1","id" x)",
     "error: duplicate field `id` at line 1 column 15"},
    {"id_twice_second_escaped", R"({"id":"1","\u0069d":"2"})",
     "error: duplicate field `id` at line 1 column 19"},
    {"title_twice_first_null", R"({"id":"1","title":null,"title":"x"})",
     "error: duplicate field `title` at line 1 column 30"},
    {"published_at_twice", R"({"id":"1","published_at":"a","published_at":"b"})",
     "error: duplicate field `published_at` at line 1 column 43"},
    {"id_null", R"({"id":null})", "error: invalid type: null, expected a string at line 1 column 10"},
    {"id_number", R"({"id":7})", "error: invalid type: integer `7`, expected a string at line 1 column 7"},
    {"markets_null", R"({"id":"1","markets":null})",
     "error: invalid type: null, expected a sequence at line 1 column 24"},
    {"sub_events_null", R"({"id":"1","subEvents":null})",
     "error: invalid type: null, expected a sequence at line 1 column 26"},
    {"tags_object", R"({"id":"1","tags":{}})",
     "error: invalid type: map, expected a sequence at line 1 column 17"},
    {"sub_event_number", R"({"id":"1","subEvents":["a",5]})",
     "error: invalid type: integer `5`, expected a string at line 1 column 28"},
    {"event_week_float", R"({"id":"1","eventWeek":2.5})",
     "error: invalid type: floating point `2.5`, expected i64 at line 1 column 25"},
    {"fee_bips_beyond_i64", R"({"id":"1","negRiskFeeBips":9223372036854775808})",
     "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 46"},
    {"score_number", R"({"id":"1","score":3})",
     "error: invalid type: integer `3`, expected a string at line 1 column 19"},
    {"estimate_value_number", R"({"id":"1","estimateValue":1})",
     "error: invalid type: integer `1`, expected a boolean at line 1 column 27"},
    {"liquidity_string", R"({"id":"1","liquidity":"3"})",
     "error: invalid type: string \"3\", expected f64 at line 1 column 25"},
    {"trailing_comma", R"({"id":"1",})", "error: trailing comma at line 1 column 11"},
    {"missing_colon", R"({"id" "1"})", "error: expected `:` at line 1 column 7"},
    {"unquoted_key", R"({id:1})", "error: key must be a string at line 1 column 2"},
    {"unclosed_object", R"({"id":"1")", "error: EOF while parsing an object at line 1 column 9"},
    {"end_of_text_after_comma", R"({"id":"1",)", "error: EOF while parsing a value at line 1 column 10"},
    {"text_after_event", R"({"id":"1"} x)", "error: trailing characters at line 1 column 12"},
};
// The lambda replaces GoogleTest's running numbers with the row's name, so a failure reads as
// .../only_id and stays the same when rows are added above it.
INSTANTIATE_TEST_SUITE_P(ObjectForm, GammaEventReading, ::testing::ValuesIn(kObjectCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The length in an "invalid length" message is the first position that has neither an element nor
// a default, not the number of elements sent. With 47 elements, positions 0 to 46 are filled, 47
// to 50 default to empty lists, and 51 is the first one missing, hence 51. Columns within a long
// array are measured on a shorter one: event_array(49, ...) ends with position 48 and a bracket,
// so its size less 1 is the column where element 48 ends.
const Case kArrayCases[] = {
    {"all_81_elements", event_array(81), kMinimal},
    {"empty", "[]", "error: invalid length 0, expected struct Event with 81 elements at line 1 column 2"},
    {"only_id", R"(["e1"])",
     "error: invalid length 1, expected struct Event with 81 elements at line 1 column 6"},
    {"46_elements", event_array(46),
     error_at_end("invalid length 46, expected struct Event with 81 elements", event_array(46))},
    // The four lists (47 to 50) may be left off; position 51 may not.
    {"47_elements", event_array(47),
     error_at_end("invalid length 51, expected struct Event with 81 elements", event_array(47))},
    {"49_elements", event_array(49),
     error_at_end("invalid length 51, expected struct Event with 81 elements", event_array(49))},
    {"50_elements", event_array(50),
     error_at_end("invalid length 51, expected struct Event with 81 elements", event_array(50))},
    {"51_elements", event_array(51),
     error_at_end("invalid length 51, expected struct Event with 81 elements", event_array(51))},
    {"80_elements", event_array(80),
     error_at_end("invalid length 80, expected struct Event with 81 elements", event_array(80))},
    // At the extra element's first byte.
    {"82_elements", event_array(82),
     "error: trailing characters at line 1 column " + std::to_string(event_array(81).size() + 1)},
    {"trailing_comma", event_array(81).insert(event_array(81).size() - 1, ","),
     error_at_end("trailing comma", event_array(81) + "]")},
    {"comma_then_end_of_text", event_array(81).substr(0, event_array(81).size() - 1) + ",",
     error_at_end("trailing characters", event_array(81))},
    {"unclosed", event_array(81).substr(0, event_array(81).size() - 1),
     "error: EOF while parsing a list at line 1 column " +
         std::to_string(event_array(81).size() - 1)},
    {"values_by_position",
     event_array(81, {{3, "\"T\""}, {14, "true"}, {20, "1.5"}, {27, "\"p\""}, {33, "5"},
                      {46, "-1"}, {47, R"(["s"])"}, {51, "false"}, {60, "2"}, {80, "\"g\""}}),
     event_json({{"id", "\"e1\""}, {"title", "\"T\""}, {"active", "true"},
                 {"liquidity", "1.5"}, {"published_at", "\"p\""}, {"competitive", "5.0"},
                 {"negRiskFeeBips", "-1"}, {"subEvents", R"(["s"])"}, {"cyom", "false"},
                 {"eventWeek", "2"}, {"gameStatus", "\"g\""}})},
    {"id_null", event_array(81, {{0, "null"}}),
     "error: invalid type: null, expected a string at line 1 column 5"},
    {"list_null", event_array(81, {{48, "null"}}),
     "error: invalid type: null, expected a sequence at line 1 column " +
         std::to_string(event_array(49, {{48, "null"}}).size() - 1)},
    {"competitive_as_string", event_array(81, {{33, "\"5\""}}),
     "error: invalid type: string \"5\", expected f64 at line 1 column " +
         std::to_string(event_array(34, {{33, "\"5\""}}).size() - 1)},
    {"fee_bips_float", event_array(81, {{46, "1.5"}}),
     "error: invalid type: floating point `1.5`, expected i64 at line 1 column " +
         std::to_string(event_array(47, {{46, "1.5"}}).size() - 1)},
};
INSTANTIATE_TEST_SUITE_P(ArrayForm, GammaEventReading, ::testing::ValuesIn(kArrayCases),
                         [](const auto& info) { return std::string(info.param.name); });

const Case kNotAnEventCases[] = {
    {"true", "true", "error: invalid type: boolean `true`, expected struct Event at line 1 column 4"},
    {"null", "null", "error: invalid type: null, expected struct Event at line 1 column 4"},
    {"number", " 5", "error: invalid type: integer `5`, expected struct Event at line 1 column 2"},
    {"string", R"("e")", "error: invalid type: string \"e\", expected struct Event at line 1 column 3"},
    {"empty", "", "error: EOF while parsing a value at line 1 column 0"},
    {"whitespace", " \n ", "error: EOF while parsing a value at line 2 column 1"},
    {"html_page", "<html></html>", "error: expected value at line 1 column 1"},
    {"closing_brace", "}", "error: expected value at line 1 column 1"},
    {"misspelt_null", "nul!", "error: expected ident at line 1 column 4"},
    {"misspelt_true", "trie", "error: expected ident at line 1 column 3"},
    {"cut_off_null", "nu", "error: EOF while parsing a value at line 1 column 2"},
};
INSTANTIATE_TEST_SUITE_P(NotAnEvent, GammaEventReading, ::testing::ValuesIn(kNotAnEventCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Nested records ---------------------------------------------------------------
//
// Markets and tags are read and written by their own records; an event holds
// what those give for the same text, in list order.

std::string market_json(std::string_view body) {
  // Uses EXPECT and not ASSERT because ASSERT returns from the function without a value, which a
  // function giving a string can't do. The message after << is evaluated on failure alone, so
  // error() isn't asked of a successful result.
  auto m = json::from_text<Market>(body);
  EXPECT_TRUE(m) << m.error().text();
  // After a failed reading the empty string stands in, so the missing record isn't dereferenced
  // and the caller's comparison fails as well.
  return m ? json::to_compact(json::to_value(*m)) : "";
}

std::string tag_json(std::string_view body) {
  auto t = json::from_text<Tag>(body);
  EXPECT_TRUE(t) << t.error().text();
  return t ? json::to_compact(json::to_value(*t)) : "";
}

// A market's array form made from its written object: every field's value,
// in declaration order.
std::string market_array(std::string_view body) {
  // The text is read into a record first, so fields that the body leaves out still get an element.
  // An array form needs one for each position, and the written object supplies null or the default
  // there.
  auto m = json::from_text<Market>(body);
  EXPECT_TRUE(m) << m.error().text();
  if (!m) return "";
  const json::Value v = json::to_value(*m);
  std::string out = "[";
  // The fields are walked in declaration order because that is the order of an array form. Walking
  // the written value itself would give its members sorted by key and put them in the wrong
  // positions.
  for (const auto& f : Market::json_fields()) {
    if (out.size() > 1) out += ',';
    // Appends to `out`. The lookup result is dereferenced directly, which relies on the writer
    // giving a member for every declared field, with null for an absent one.
    json::write_compact(*v.find(f.key), out);
  }
  return out + "]";
}

// Carries a tag of its own, so the full event also covers a record nested two levels down. The
// integer 5 for volume24hr is there to be read into a float field.
constexpr std::string_view kMarket1 =
    R"({"id":"m1","conditionId":"0xc1","question":"Will it?","marketMakerAddress":"0xmm",)"
    R"("volume24hr":5,"negRisk":true,"tags":[{"id":"t9","slug":"s9","label":"L9"}]})";
// The outcomes are a text whose content looks like JSON, not an array. The inner quotes must come
// back escaped, and the content must not be parsed. The full event gives this market in array form
// but expects what the object form gives.
constexpr std::string_view kMarket2 =
    R"({"id":"m2","conditionId":"0xc2","question":"Or not?","marketMakerAddress":"0xmm",)"
    R"("outcomes":"[\"Yes\",\"No\"]","commentCount":-1})";
constexpr std::string_view kTag1 = R"({"id":"t1","slug":"politics","label":"Politics","forceShow":true})";
// The full event spells this tag out as an array with 5 at position 5, the place of createdBy, and
// expects the text that this object form gives. A change here needs the same change in that array.
constexpr std::string_view kTag2 = R"({"id":"t2","slug":"s","label":"L","createdBy":5})";

// A series summary with all 26 fields, and its written object.
constexpr std::string_view kSeriesInfoBody =
    R"({"id":"s1","slug":"nba","title":"NBA","ticker":"NBA","seriesType":"single",)"
    R"("recurrence":"daily","image":"i","icon":"c","layout":"default","active":true,)"
    R"("closed":false,"archived":false,"new":false,"featured":true,"restricted":false,)"
    R"("publishedAt":"2023-01-01","createdBy":"7","updatedBy":"8","createdAt":"2023-01-02",)"
    R"("updatedAt":"2023-01-03","commentsEnabled":true,"competitive":"0.5","volume24hr":12,)"
    R"("startDate":"2023-01-04","commentCount":-4,"requiresTranslation":false})";
// Members are sorted by key, whatever order the body has. The integer 12 for volume24hr comes out
// as 12.0, while competitive stays the text "0.5": it is a string in a series summary but a float
// in an event.
constexpr std::string_view kSeriesInfoJson =
    R"({"active":true,"archived":false,"closed":false,"commentCount":-4,"commentsEnabled":true,)"
    R"("competitive":"0.5","createdAt":"2023-01-02","createdBy":"7","featured":true,"icon":"c",)"
    R"("id":"s1","image":"i","layout":"default","new":false,"publishedAt":"2023-01-01",)"
    R"("recurrence":"daily","requiresTranslation":false,"restricted":false,)"
    R"("seriesType":"single","slug":"nba","startDate":"2023-01-04","ticker":"NBA",)"
    R"("title":"NBA","updatedAt":"2023-01-03","updatedBy":"8","volume24hr":12.0})";

// Every member given, in another order than the declaration, with an
// undeclared one; markets and tags in both forms.
std::string full_event_body() {
  // The values are picked for the edges of reading: the description mixes a quote, a line break, a
  // control character, an escaped slash and an escaped é; tweetCount and featuredOrder are the
  // largest and smallest 64-bit integers; "unknown" holds keys named like real ones, which must
  // not reach the event. The string is joined from pieces because the market, tag and series texts
  // are shared with the expected side.
  return std::string(R"({"gameStatus":"final","id":"e1","ticker":"tk","slug":"sl","title":"Title",)"
                     R"("subtitle":"Sub","description":"Desc \"q\"\n\u001f\/\u00e9",)"
                     R"("resolutionSource":"src","startDate":"2024-01-01T00:00:00Z",)"
                     R"("creationDate":"2023-12-31","endDate":"2024-02-01T00:00:00.5+01:00",)"
                     R"("image":"img","icon":"ico","startDateIso":"2024-01-01",)"
                     R"("endDateIso":"2024-02-01","active":true,"closed":false,"archived":false,)"
                     R"("new":true,"featured":false,"restricted":true,"liquidity":1234.5,)"
                     R"("openInterest":100,"sortBy":"volume","category":"Sports",)"
                     R"("subcategory":"NBA","isTemplate":false,"templateVariables":"{}",)"
                     R"("published_at":"2023-12-30 10:00:00+00","createdBy":"u1","updatedBy":"u2",)"
                     R"("createdAt":"2023-12-30T10:00:00Z","updatedAt":"2024-01-02T00:00:00Z",)"
                     R"("commentsEnabled":true,"competitive":0.75,"volume24hr":1e16,)"
                     R"("volume1wk":0.000001,"volume1mo":-0,"volume1yr":12,"featuredImage":"fi",)"
                     R"("disqusThread":"dt","parentEvent":"pe","enableOrderBook":true,)"
                     R"("liquidityAmm":0,"liquidityClob":2.25,"negRisk":true,)"
                     R"("negRiskMarketId":"0xnr","negRiskFeeBips":-3,"subEvents":["a","b"],)"
                     R"("markets":[)") +
         std::string(kMarket1) + "," + market_array(kMarket2) + R"(],"tags":[)" +
         std::string(kTag1) + R"(,["t2","s","L",null,null,5,null,null,null,null,null]],)" +
         R"("series":[)" + std::string(kSeriesInfoBody) + "]," +
         R"("unknown":{"markets":null,"id":[1,{"x":"y"}]},)"
         R"("cyom":false,"closedTime":"2024-02-01 00:00:00+00","showAllOutcomes":true,)"
         R"("showMarketImages":false,"automaticallyResolved":true,"enableNegRisk":false,)"
         R"("automaticallyActive":true,"eventDate":"2024-01-15",)"
         R"("startTime":"2024-01-15T20:00:00Z","eventWeek":3,"seriesSlug":"nba",)"
         R"("score":"101-99","elapsed":"48:00","period":"FT","live":false,"ended":true,)"
         R"("finishedTimestamp":"2024-01-15T22:30:00Z","gmpChartMode":"default",)"
         R"("tweetCount":9223372036854775807,"featuredOrder":-9223372036854775808,)"
         R"("estimateValue":true,"cantEstimate":false,"spreadsMainLine":-3.5,)"
         R"("totalsMainLine":220.5,"carouselMap":"cm","pendingDeployment":false,)"
         R"("deploying":false,"deployingTimestamp":"dts","scheduleDeploymentTimestamp":"sdts"})";
}

std::string full_event_json() {
  return std::string(
             R"({"active":true,"archived":false,"automaticallyActive":true,"automaticallyResolved":true,)"
             R"("cantEstimate":false,"carouselMap":"cm","category":"Sports","closed":false,)"
             R"("closedTime":"2024-02-01 00:00:00+00","commentsEnabled":true,"competitive":0.75,)"
             R"("createdAt":"2023-12-30T10:00:00Z","createdBy":"u1","creationDate":"2023-12-31",)"
             R"("cyom":false,"deploying":false,"deployingTimestamp":"dts",)"
             R"("description":"Desc \"q\"\n\u001f/é","disqusThread":"dt","elapsed":"48:00",)"
             R"("enableNegRisk":false,"enableOrderBook":true,"endDate":"2024-02-01T00:00:00.5+01:00",)"
             R"("endDateIso":"2024-02-01","ended":true,"estimateValue":true,"eventDate":"2024-01-15",)"
             R"("eventWeek":3,"featured":false,"featuredImage":"fi",)"
             R"("featuredOrder":-9223372036854775808,"finishedTimestamp":"2024-01-15T22:30:00Z",)"
             R"("gameStatus":"final","gmpChartMode":"default","icon":"ico","id":"e1","image":"img",)"
             R"("isTemplate":false,"liquidity":1234.5,"liquidityAmm":0.0,"liquidityClob":2.25,)"
             R"("live":false,"markets":[)") +
         market_json(kMarket1) + "," + market_json(kMarket2) +
         R"(],"negRisk":true,"negRiskFeeBips":-3,)"
         R"("negRiskMarketId":"0xnr","new":true,"openInterest":100.0,"parentEvent":"pe",)"
         R"("pendingDeployment":false,"period":"FT","published_at":"2023-12-30 10:00:00+00",)"
         R"("resolutionSource":"src","restricted":true,"scheduleDeploymentTimestamp":"sdts",)"
         R"("score":"101-99","series":[)" +
         std::string(kSeriesInfoJson) +
         R"(],"seriesSlug":"nba","showAllOutcomes":true,)"
         R"("showMarketImages":false,"slug":"sl","sortBy":"volume","spreadsMainLine":-3.5,)"
         R"("startDate":"2024-01-01T00:00:00Z","startDateIso":"2024-01-01",)"
         R"("startTime":"2024-01-15T20:00:00Z","subEvents":["a","b"],"subcategory":"NBA",)"
         R"("subtitle":"Sub","tags":[)" +
         tag_json(kTag1) + "," + tag_json(kTag2) +
         R"(],"templateVariables":"{}","ticker":"tk","title":"Title",)"
         R"("totalsMainLine":220.5,"tweetCount":9223372036854775807,)"
         R"("updatedAt":"2024-01-02T00:00:00Z","updatedBy":"u2","volume1mo":-0.0,"volume1wk":1e-6,)"
         R"("volume1yr":12.0,"volume24hr":1e+16})";
}

TEST(GammaEventNested, FullEventIsWrittenWithEveryKey) {
  // Body and expected text are built once, so both readings are held to the very same strings.
  const std::string body = full_event_body();
  const std::string expected = full_event_json();
  EXPECT_EQ(round_trip<Event>(body), expected);
  EXPECT_EQ(one_pass<Event>(body), expected);

  auto e = json::from_text<Event>(body);
  ASSERT_TRUE(e) << e.error().text();
  // Ties the number of members to the 81 of the array form, so a field added to the record is
  // noticed here as well as in the text comparison.
  EXPECT_EQ(json::to_value(*e).as_object().size(), 81u);
  // Written and read again, the record gives the same value.
  EXPECT_EQ(round_trip<Event>(json::to_compact(json::to_value(*e))), expected);
}

TEST(GammaEventNested, FullEventInArrayFormIsTheSameEvent) {
  // The array form of the full event, made from its written value in
  // declaration order.
  auto e = json::from_text<Event>(full_event_body());
  // ASSERT ends the test here, since the lines below dereference the record and would have nothing
  // to work on after a failed reading.
  ASSERT_TRUE(e) << e.error().text();
  const json::Value v = json::to_value(*e);
  std::string array = "[";
  // Takes the positions from the record's own field list, so the array stays right when a field is
  // added or moved. What it should read as still comes from the handwritten text, which keeps the
  // check from comparing the writer with itself.
  for (const auto& f : Event::json_fields()) {
    if (array.size() > 1) array += ',';
    // Markets, tags and series go in as the objects the writer gives, so here the array form holds
    // for the event alone and not for the records inside it.
    json::write_compact(*v.find(f.key), array);
  }
  array += "]";
  EXPECT_EQ(round_trip<Event>(array), full_event_json());
  EXPECT_EQ(one_pass<Event>(array), full_event_json());
}

// Errors from inside a nested record keep their position in the whole body and are not counted
// from the record's start: the summary without a slug closes at byte 42 of the event's text, and
// 42 is what the message says. The first refused element ends the reading, and no event with a
// shortened list is given.
const Case kNestedCases[] = {
    {"series_in_array_form",
     R"({"id":"1","series":[["s","sl","T",null,null,null,null,null,null,null,null,null,null,)"
     R"(null,null,null,null,null,null,null,null,null,null,null,null,null]]})",
     event_json({{"id", "\"1\""},
                 {"series",
                  R"([{"active":null,"archived":null,"closed":null,"commentCount":null,)"
                  R"("commentsEnabled":null,"competitive":null,"createdAt":null,"createdBy":null,)"
                  R"("featured":null,"icon":null,"id":"s","image":null,"layout":null,"new":null,)"
                  R"("publishedAt":null,"recurrence":null,"requiresTranslation":null,)"
                  R"("restricted":null,"seriesType":null,"slug":"sl","startDate":null,)"
                  R"("ticker":null,"title":"T","updatedAt":null,"updatedBy":null,"volume24hr":null}])"}})},
    {"series_without_slug", R"({"id":"1","series":[{"id":"s","title":"T"}]})",
     "error: missing field `slug` at line 1 column 42"},
    {"series_short_array", R"({"id":"1","series":[["s","sl","T"]]})",
     "error: invalid length 3, expected struct SeriesInfo with 26 elements at line 1 column 34"},
    {"series_element_number", R"({"id":"1","series":[5]})",
     "error: invalid type: integer `5`, expected struct SeriesInfo at line 1 column 21"},
    {"refused_market_fails_the_event", R"({"id":"1","markets":[{"id":"m"}]})",
     "error: missing field `conditionId` at line 1 column 31"},
    {"market_element_null", R"({"id":"1","markets":[null]})",
     "error: invalid type: null, expected struct Market at line 1 column 25"},
    {"refused_tag_fails_the_event", R"({"id":"1","tags":[{"id":"t","slug":"s"}]})",
     "error: missing field `label` at line 1 column 39"},
};
INSTANTIATE_TEST_SUITE_P(Nested, GammaEventReading, ::testing::ValuesIn(kNestedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Lists of events ---------------------------------------------------------------

TEST(GammaEventList, ReadsEveryEventInOrderOrFailsWhole) {
  using List = std::vector<Event>;
  // An empty list is a valid answer, unlike an empty array read as a single event, which fails
  // with invalid length 0.
  EXPECT_EQ(round_trip<List>("[]"), "[]");
  EXPECT_EQ(one_pass<List>(" [ ] "), "[]");
  // The first event is in object form and the second in array form, to show that the form is
  // chosen for each element and not once for the list. Position 0 is replaced so that the two ids
  // differ and a swapped order would be seen.
  const std::string two = "[" + kMinimal + "," + event_array(81, {{0, "\"e2\""}}) + "]";
  const std::string written = "[" + kMinimal + "," + event_json({{"id", "\"e2\""}}) + "]";
  EXPECT_EQ(round_trip<List>(two), written);
  EXPECT_EQ(one_pass<List>(two), written);
  // The second event lacks its id: the whole list fails.
  EXPECT_EQ(round_trip<List>(R"([{"id":"a"},{"title":"b"}])"),
            "error: missing field `id` at line 1 column 25");
  EXPECT_EQ(one_pass<List>(R"([{"id":"a"},{"title":"b"}])"),
            "error: missing field `id` at line 1 column 25");
  EXPECT_EQ(round_trip<List>("null"),
            "error: invalid type: null, expected a sequence at line 1 column 4");
  // The error is placed at the closing bracket, byte 13, and not at the comma before it.
  EXPECT_EQ(round_trip<List>(R"([{"id":"a"},])"), "error: trailing comma at line 1 column 13");
}

// ---- Nesting -------------------------------------------------------------------------

// An event inside `Levels` arrays, read with the levels' nesting taken as
// a list would take it: `Levels` is a count, not a nesting of types, so the
// test costs no deep template instantiation.
template <int Levels>
struct Wrapped {
  // The innermost value. The enclosing arrays leave no trace in the record, since only their depth
  // matters to the tests.
  Event event;
};

// Calls itself once per level and reads the event when the count reaches 0. It makes the same
// calls on the reader as a list with exactly one element would, so an event at the bottom sees the
// nesting depth it would have inside real lists.
bool read_wrapped(json::Reader& r, int levels, Event& out) {
  if (levels == 0) return json::read(r, out);
  if (r.peek() != '[') return r.syntax_error("expected `[`");
  // Claims the level before the bracket is consumed and gives up at once when the limit is
  // reached. No leave() follows in that case, because no level was taken.
  if (!r.enter()) return false;
  r.bump();
  // The result is kept and not returned at once, so that leave() below runs after a failed inner
  // reading too. Each successful enter() is thus matched by one leave().
  const bool ok = read_wrapped(r, levels - 1, out);
  r.leave();
  // Both the inner reading and the closing bracket decide the outcome; a second element in the
  // array would be an error here.
  return r.end_array(ok);
}

}  // namespace
}  // namespace veltrane::gamma

// A specialisation must be declared in a namespace that encloses its template, and veltrane::gamma
// does not enclose veltrane::json. That is why both namespaces are closed above and opened again
// below. It also has to come before the first from_text of a Wrapped type, which would otherwise
// use the general template.
template <int Levels>
struct veltrane::json::Codec<veltrane::gamma::Wrapped<Levels>> {
  // Turns the template argument into an ordinary count. Wrapped<126> and Wrapped<127> differ in
  // this number alone and share one reading function.
  static bool read(Reader& r, veltrane::gamma::Wrapped<Levels>& out) {
    return veltrane::gamma::read_wrapped(r, Levels, out.event);
  }
  // Gives the event's value without the arrays around it, so writing a wrapped event does not
  // restore the text it was read from.
  static Value write(const veltrane::gamma::Wrapped<Levels>& v) { return to_value(v.event); }
};

namespace veltrane::gamma {
namespace {

TEST(GammaEventNesting, AnEventMayBeTheHundredTwentySeventhOpenValue) {
  // The 126 brackets and the event's brace make 127 values open at once, the deepest nesting that
  // is still accepted.
  const std::string inside = std::string(126, '[') + R"({"id":"1"})" + std::string(126, ']');
  auto ok = json::from_text<Wrapped<126>>(inside);
  EXPECT_TRUE(ok) << ok.error().text();

  // One level more: the event's brace would be the 128th, and fails there.
  const std::string deeper = "[" + inside + "]";
  auto deep = json::from_text<Wrapped<127>>(deeper);
  ASSERT_FALSE(deep);
  // Each of the 127 brackets is one byte, so the brace that goes too far is byte 128. Level and
  // column are the same number here only because nothing else stands before it.
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 128");

  // The array form opens its level the same way.
  const std::string array = std::string(127, '[') + "[\"1\"]" + std::string(127, ']');
  // Wrapped consumes the 127 outer brackets; the next one belongs to the event's array form and is
  // the 128th. Were it counted as one of the wrapper's, the test would say nothing about the
  // event.
  auto deep_array = json::from_text<Wrapped<127>>(array);
  ASSERT_FALSE(deep_array);
  EXPECT_EQ(deep_array.error().text(), "recursion limit exceeded at line 1 column 128");
}

TEST(GammaEventNesting, ListsAndNestedRecordsTakeLevelsToo) {
  // 124 arrays, the event, its series list and a series summary: 127 open.
  const std::string series = R"({"id":"1","series":[{"id":"s","slug":"l","title":"t"}]})";
  // The wrapper has three levels fewer than the 127 allowed, which are taken up by the event's
  // brace, the bracket of its series and the brace of the summary.
  const std::string ok_text = std::string(124, '[') + series + std::string(124, ']');
  auto ok = json::from_text<Wrapped<124>>(ok_text);
  EXPECT_TRUE(ok) << ok.error().text();
  // One more array: the summary's brace is the 128th.
  const std::string deep_text = "[" + ok_text + "]";
  auto deep = json::from_text<Wrapped<125>>(deep_text);
  ASSERT_FALSE(deep);
  // 125 brackets come first, and the summary's brace is byte 21 of the series text, after
  // {"id":"1","series":[ with its 20 bytes: 125 + 21 = 146.
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 146");
}

// ---- Writing values no answer text can carry -------------------------------------

TEST(GammaEventWriter, FloatsThatAreNotFiniteAreNullAndReadBackAbsent) {
  // Built by hand because JSON has no spelling for NaN or infinity, so no body could bring these
  // values into the record.
  Event e;
  e.id = "e";
  e.liquidity = std::numeric_limits<double>::quiet_NaN();
  e.volume24hr = std::numeric_limits<double>::infinity();
  e.totalsMainLine = -std::numeric_limits<double>::infinity();
  // A finite float among the others, to show that null is given for the value and not for float
  // fields as such.
  e.competitive = 0.5;
  SeriesInfo s;
  s.id = "s";
  s.slug = "l";
  s.title = "t";
  // The same field one record deeper, so the rule is checked for the nested summary as well as for
  // the event.
  s.volume24hr = std::numeric_limits<double>::quiet_NaN();
  e.series.push_back(s);
  const json::Value v = json::to_value(e);
  // find() is followed at once, so the member must be present with the value null. A writer that
  // left the key out would not pass for one that writes null.
  EXPECT_TRUE(v.find("liquidity")->is_null());
  EXPECT_TRUE(v.find("volume24hr")->is_null());
  EXPECT_TRUE(v.find("totalsMainLine")->is_null());
  EXPECT_EQ(v.find("competitive")->kind(), json::Kind::Float);
  EXPECT_TRUE(v.find("series")->as_array().at(0).find("volume24hr")->is_null());

  // The way back loses information: a NaN goes out as null, and null is read as an absent
  // optional. A record with such floats is therefore not equal to the one read from its own text.
  auto back = json::from_text<Event>(json::to_compact(v));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_FALSE(back->liquidity.has_value());
  EXPECT_FALSE(back->volume24hr.has_value());
  EXPECT_FALSE(back->totalsMainLine.has_value());
  // The optional is compared with the number directly; an absent one is unequal to 0.5, so this
  // checks presence and value together.
  EXPECT_EQ(back->competitive, 0.5);
  // Stops the test when the list has another length, since the next line indexes its first
  // element.
  ASSERT_EQ(back->series.size(), 1u);
  EXPECT_FALSE(back->series[0].volume24hr.has_value());
}

TEST(GammaEventWriter, NumberKindsFollowTheFieldKinds) {
  // The numbers are all sent as integers, so any difference in kind below comes from the field
  // they land in or from their sign, and not from their spelling.
  auto e = json::from_text<Event>(
      R"({"id":"1","liquidity":100,"eventWeek":3,"tweetCount":-2,"featuredOrder":0})");
  ASSERT_TRUE(e) << e.error().text();
  const json::Value v = json::to_value(*e);
  EXPECT_EQ(v.find("liquidity")->kind(), json::Kind::Float);
  // For integer fields the sign of the value chooses the kind: 3 and 0 are written as UInt, -2 as
  // Int, although the fields accept both signs. Code that looks at the kind must accept either one
  // for such a field.
  EXPECT_EQ(v.find("eventWeek")->kind(), json::Kind::UInt);
  EXPECT_EQ(v.find("tweetCount")->kind(), json::Kind::Int);
  EXPECT_EQ(v.find("featuredOrder")->kind(), json::Kind::UInt);
  // The body names neither markets nor title. A list left out is written as an empty array, an
  // optional left out as null, so a reader of the value can walk the list without a test for null.
  EXPECT_EQ(v.find("markets")->kind(), json::Kind::Array);
  EXPECT_TRUE(v.find("title")->is_null());
}

}  // namespace
}  // namespace veltrane::gamma
