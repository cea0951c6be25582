// The catalogue's related-tag list and public-search answer, read from
// answer bodies and written back as JSON (both readings: into records then
// written, and in one pass into the value).
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "gamma/records/search.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "gamma_test_util.hpp"

namespace veltrane::gamma {
namespace {

using namespace test_util;


// Fixes the record type in a plain function, so tables for different answer types can share one
// Case type and one fixture. The answer body here is a bare list, hence the vector.
constexpr Run kRelated = run<std::vector<RelatedTag>>;
constexpr Run kSearch = run<SearchResponse>;


// Shared by both tables below. Each entry runs through both tests, so a case added to either table
// is checked in both readings without further work.
class GammaSearchReading : public ::testing::TestWithParam<Case> {};

// The false flag selects the two-step route, body to records and records to JSON. Failures are
// returned as text beginning with "error: ", so success and failure cases use the same comparison.
TEST_P(GammaSearchReading, IntoRecordsThenWritten) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body, false), c.expected) << "body: " << c.body;
}

// The same expected text must come out of the single-pass reading, including the wording and
// column of errors. A change to one reading that the other does not follow shows up as a failure
// in just one of these two tests.
TEST_P(GammaSearchReading, InOnePass) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body, true), c.expected) << "body: " << c.body;
}



// Objects are written with keys in alphabetical order, but an array is read in declared order: id,
// tagID, relatedTagID, rank. So ["7",1,2,-3] gives tagID 1, relatedTagID 2 and rank -3. Trailing
// elements may be left out and read as null, but id is required. A duplicate key is reported at
// the end of the second key, column 15 in the id_twice case, before its value is looked at; that
// is why a second value of the wrong type gives the same error.
const Case kRelatedCases[] = {
    {"empty_list", kRelated, "[]", "[]"},
    {"answer_is_an_object", kRelated, "{}",
     "error: invalid type: map, expected a sequence at line 1 column 0"},
    {"only_id", kRelated, R"([{"id":"7"}])",
     R"([{"id":"7","rank":null,"relatedTagID":null,"tagID":null}])"},
    {"full", kRelated, R"([{"id":"7","tagID":3,"relatedTagID":12,"rank":1}])",
     R"([{"id":"7","rank":1,"relatedTagID":12,"tagID":3}])"},
    {"number_ranges", kRelated,
     R"([{"id":"7","tagID":18446744073709551615,"relatedTagID":0,"rank":-9223372036854775808}])",
     R"([{"id":"7","rank":-9223372036854775808,"relatedTagID":0,"tagID":18446744073709551615}])"},
    {"nulls_are_absent", kRelated, R"([{"id":"7","tagID":null,"relatedTagID":null,"rank":null}])",
     R"([{"id":"7","rank":null,"relatedTagID":null,"tagID":null}])"},
    {"array_of_one", kRelated, R"([["7"]])",
     R"([{"id":"7","rank":null,"relatedTagID":null,"tagID":null}])"},
    {"array_of_three", kRelated, R"([["7",null,3]])",
     R"([{"id":"7","rank":null,"relatedTagID":3,"tagID":null}])"},
    {"array_of_four", kRelated, R"([["7",1,2,-3]])",
     R"([{"id":"7","rank":-3,"relatedTagID":2,"tagID":1}])"},
    {"array_of_none", kRelated, "[[]]",
     "error: invalid length 0, expected struct RelatedTag with 4 elements at line 1 column 3"},
    {"array_of_five", kRelated, R"([["7",1,2,3,4]])",
     "error: trailing characters at line 1 column 13"},
    {"id_in_capitals_is_undeclared", kRelated, R"([{"ID":"7"}])",
     "error: missing field `id` at line 1 column 11"},
    {"id_twice", kRelated, R"([{"id":"7","id":"8"}])",
     "error: duplicate field `id` at line 1 column 15"},
    {"id_twice_second_a_number", kRelated, R"([{"id":"7","id":5}])",
     "error: duplicate field `id` at line 1 column 15"},
    {"id_number", kRelated, R"([{"id":7}])",
     "error: invalid type: integer `7`, expected a string at line 1 column 8"},
    {"tag_id_negative", kRelated, R"([{"id":"7","tagID":-1}])",
     "error: invalid value: integer `-1`, expected u64 at line 1 column 21"},
    {"tag_id_string", kRelated, R"([{"id":"7","tagID":"5"}])",
     "error: invalid type: string \"5\", expected u64 at line 1 column 22"},
    {"rank_fraction", kRelated, R"([{"id":"7","rank":2.0}])",
     "error: invalid type: floating point `2.0`, expected i64 at line 1 column 21"},
    {"rank_too_large", kRelated, R"([{"id":"7","rank":9223372036854775808}])",
     "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 37"},
    {"undeclared_member_skipped_whole", kRelated,
     R"([{"id":"7","other":{"x":[1,[2,{"y":null}]]}}])",
     R"([{"id":"7","rank":null,"relatedTagID":null,"tagID":null}])"},
    {"element_is_a_string", kRelated, R"(["7"])",
     "error: invalid type: string \"7\", expected struct RelatedTag at line 1 column 4"},
    {"trailing_comma", kRelated, R"([{"id":"7"},])", "error: trailing comma at line 1 column 13"},
};
// The prefix keeps these tests apart from the second table's, which uses the same fixture. Case
// names therefore need to be unique only within one table.
INSTANTIATE_TEST_SUITE_P(RelatedTag, GammaSearchReading, ::testing::ValuesIn(kRelatedCases),
                         case_name);

// What an answer with no members is written as: all three lists are present and empty, never null
// or left out.
#define EMPTY_SEARCH R"({"events":[],"profiles":[],"tags":[]})"
// A macro and not a constant, because the cases join it to neighbouring string literals at compile
// time. It is the written form of a profile with no known members, so it also serves for one whose
// only key differs in case.
#define BARE_PROFILE                                                                         \
  "{\"bio\":null,\"displayUsernamePublic\":null,\"name\":null,\"profileImage\":null,"       \
  "\"proxyWallet\":null,\"pseudonym\":null}"

// The lists are read from an array in the order profiles, events, tags, so [[null],[],[]] puts the
// null among the profiles. A missing list becomes empty, while an explicit null is an error. A
// null element is kept in place for profiles but refused for events. A profile given as an array
// needs exactly six elements, though as an object it may be empty. Unknown members are skipped but
// still parsed, so a cut-off number inside one fails.
const Case kSearchCases[] = {
    {"empty_object", kSearch, "{}", EMPTY_SEARCH},
    {"empty_array", kSearch, "[]", EMPTY_SEARCH},
    {"array_of_three_lists", kSearch, "[[null],[],[]]",
     R"({"events":[],"profiles":[null],"tags":[]})"},
    {"array_of_four", kSearch, "[[],[],[],[]]",
     "error: trailing characters at line 1 column 11"},
    {"events_null", kSearch, R"({"events":null})",
     "error: invalid type: null, expected a sequence at line 1 column 14"},
    {"tags_null", kSearch, R"({"tags":null})",
     "error: invalid type: null, expected a sequence at line 1 column 12"},
    {"profiles_null", kSearch, R"({"profiles":null})",
     "error: invalid type: null, expected a sequence at line 1 column 16"},
    {"profiles_object", kSearch, R"({"profiles":{}})",
     "error: invalid type: map, expected a sequence at line 1 column 12"},
    {"tags_twice", kSearch, R"({"tags":[],"tags":[]})",
     "error: duplicate field `tags` at line 1 column 17"},
    {"number", kSearch, "5",
     "error: invalid type: integer `5`, expected struct SearchResponse at line 1 column 1"},
    {"null_profile_keeps_its_place", kSearch, R"({"profiles":[null,{"name":"a"}]})",
     R"({"events":[],"profiles":[null,{"bio":null,"displayUsernamePublic":null,"name":"a",)"
     R"("profileImage":null,"proxyWallet":null,"pseudonym":null}],"tags":[]})"},
    {"empty_profile", kSearch, R"({"profiles":[{}]})",
     "{\"events\":[],\"profiles\":[" BARE_PROFILE "],\"tags\":[]}"},
    {"full_profile", kSearch,
     R"({"profiles":[{"name":"n","displayUsernamePublic":false,"profileImage":"i",)"
     R"("pseudonym":"p","bio":"b","proxyWallet":"0x1","x":[{}]}]})",
     R"({"events":[],"profiles":[{"bio":"b","displayUsernamePublic":false,"name":"n",)"
     R"("profileImage":"i","proxyWallet":"0x1","pseudonym":"p"}],"tags":[]})"},
    {"profile_array_of_six", kSearch, R"({"profiles":[["a",true,null,null,null,"0x1"]]})",
     R"({"events":[],"profiles":[{"bio":null,"displayUsernamePublic":true,"name":"a",)"
     R"("profileImage":null,"proxyWallet":"0x1","pseudonym":null}],"tags":[]})"},
    {"profile_array_of_one", kSearch, R"({"profiles":[["a"]]})",
     "error: invalid length 1, expected struct SearchProfile with 6 elements at line 1 column 18"},
    {"profile_array_of_none", kSearch, R"({"profiles":[[]]})",
     "error: invalid length 0, expected struct SearchProfile with 6 elements at line 1 column 15"},
    {"profile_array_of_seven", kSearch,
     R"({"profiles":[[null,null,null,null,null,null,null]]})",
     "error: trailing characters at line 1 column 45"},
    {"profile_number", kSearch, R"({"profiles":[5]})",
     "error: invalid type: integer `5`, expected struct SearchProfile at line 1 column 14"},
    {"profile_misspelt_null", kSearch, R"({"profiles":[nul]})",
     "error: expected ident at line 1 column 17"},
    {"profile_flag_string", kSearch, R"({"profiles":[{"displayUsernamePublic":"true"}]})",
     "error: invalid type: string \"true\", expected a boolean at line 1 column 44"},
    {"profile_name_number", kSearch, R"({"profiles":[{"name":1}]})",
     "error: invalid type: integer `1`, expected a string at line 1 column 22"},
    {"profile_name_twice", kSearch, R"({"profiles":[{"name":"a","name":"b"}]})",
     "error: duplicate field `name` at line 1 column 31"},
    {"profile_key_case_matters", kSearch, R"({"profiles":[{"ProxyWallet":"0x1"}]})",
     "{\"events\":[],\"profiles\":[" BARE_PROFILE "],\"tags\":[]}"},
    {"event_null", kSearch, R"({"events":[null]})",
     "error: invalid type: null, expected struct Event at line 1 column 15"},
    {"event_without_id", kSearch, R"({"events":[{"title":"t"}]})",
     "error: missing field `id` at line 1 column 24"},
    {"tag_without_slug", kSearch, R"({"tags":[{"id":"1"}]})",
     "error: missing field `slug` at line 1 column 19"},
    {"skipped_number_cut_off", kSearch, R"({"x":-)",
     "error: EOF while parsing a value at line 1 column 6"},
};
// The prefix names the answer type under test, while the fixture and its two tests are the ones
// the first table uses.
INSTANTIATE_TEST_SUITE_P(SearchResponse, GammaSearchReading, ::testing::ValuesIn(kSearchCases),
                         case_name);

// Events and tags of a search answer are written as the event and tag
// writers write them, in order.
TEST(GammaSearchWriting, EventsAndTagsAsTheirOwnWriters) {
  // The same text is used twice, inside the body and parsed by itself, so the expected answer
  // comes from the event's own reader and writer and no written event has to be spelled out here.
  constexpr std::string_view event = R"({"id":"e1","title":"T","volume":5,"tags":[]})";
  constexpr std::string_view tag = R"({"id":"t","slug":"s","label":"L","forceShow":true})";
  // Tags come before events and profiles last, unlike the written order of events, profiles, tags.
  // The output must not depend on the order of the input. The second event has only an id, which
  // makes a swap of the two visible.
  const std::string body = R"({"tags":[)" + std::string(tag) + R"(],"events":[)" +
                           std::string(event) + R"(,{"id":"e2"}],"profiles":[null]})";
  auto e1 = json::from_text<Event>(event);
  auto e2 = json::from_text<Event>(R"({"id":"e2"})");
  auto t = json::from_text<Tag>(tag);
  // All three are dereferenced when the expected value is built, so a failed parse has to end the
  // test here.
  ASSERT_TRUE(e1 && e2 && t);
  // A default-constructed Value stands for JSON null, matching the null profile in the body.
  const json::Value expected = json::Value::object({
      {"events", json::Value::array({json::to_value(*e1), json::to_value(*e2)})},
      {"profiles", json::Value::array({json::Value()})},
      {"tags", json::Value::array({json::to_value(*t)})},
  });
  for (bool one_pass : {false, true}) {
    EXPECT_EQ(run<SearchResponse>(body, one_pass), json::to_compact(expected));
  }
}

// Each list starts with the class name and continues with the attributes in declared order, the
// same order in which the array forms are read. Reordering a record's fields therefore changes
// both this list and the meaning of array input.
TEST(GammaSearchClasses, AttributesInOrderWithTheirKeys) {
  using V = std::vector<std::string>;
  // A key is spelled out only where it differs from the camelCase form of the attribute. tag_id
  // would give tagId, but the JSON key is tagID, so the entry reads "tag_id=tagID".
  EXPECT_EQ(python_class<RelatedTag>(),
            (V{"RelatedTag", "id", "tag_id=tagID", "related_tag_id=relatedTagID", "rank"}));
  EXPECT_EQ(python_class<SearchResponse>(), (V{"SearchResponse", "profiles", "events", "tags"}));
  // Here the camelCase form is the key itself, as with display_username_public and
  // displayUsernamePublic, so no entry carries an equals sign.
  EXPECT_EQ(python_class<SearchProfile>(),
            (V{"SearchProfile", "name", "display_username_public", "profile_image", "pseudonym",
               "bio", "proxy_wallet"}));
}

}  // namespace
}  // namespace veltrane::gamma
