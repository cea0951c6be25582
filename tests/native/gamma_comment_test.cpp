// The catalogue's comment records: the comment list as the comment routes
// answer it, the author profile and positions, the reactions, the parent
// kind and the date-times. Each case reads one body and shows the compact
// JSON of what the writer makes of it (the whole answer, or one member of
// its first comment), or the error with its position; every case is run
// through both readings (into records, then written; and in one pass into
// the value).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "gamma/records/comment.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "gamma_test_util.hpp"

namespace veltrane::gamma {
namespace {

using namespace test_util;

using Comments = std::vector<Comment>;

// The answer read as R, in records or in one pass, and written; with a key,
// only that member of the first element (or of the record) is shown.
template <class R, const char* Key = nullptr>
std::string run(std::string_view body, bool one_pass) {
  // The flag selects the reading: false goes through the records and writes them, true goes
  // straight to the value. Both end in the same type, so the code below does not need to know
  // which was used.
  std::expected<json::Value, json::Error> value = read_written<R>(body, one_pass);
  if (!value) return "error: " + value.error().text();
  // Points into the value held by the local above and is narrowed step by step, without copying.
  // It must not outlive this call.
  const json::Value* shown = &*value;
  // With no key this block is discarded at compile time and the whole answer is written, which is
  // what the list cases compare.
  if constexpr (Key != nullptr) {
    if (shown->kind() == json::Kind::Array) {
      // Calling front() on an empty array would be undefined, so an empty answer gets a text of
      // its own. That text also cannot be confused with the "null" shown for a member without a
      // value.
      if (shown->as_array().empty()) return "no element";
      shown = &shown->as_array().front();
    }
    shown = shown->find(Key);
    // A member that was not written at all differs from one written as null: the first ends here,
    // the second is shown as "null". The cases thereby also check that absent fields are still
    // written.
    if (shown == nullptr) return std::string("no key ") + Key;
  }
  return json::to_compact(*shown);
}


// The keys are named arrays because a string literal cannot be a template argument. An array with
// static storage can, and its address then selects the instantiation of run.
constexpr char kParentKey[] = "parentEntityType";
constexpr char kCreatedKey[] = "createdAt";
constexpr char kProfileKey[] = "profile";
constexpr char kReactionsKey[] = "reactions";

// Shows the complete answer, so these cases pin the whole set of written keys. The four below show
// one member of the first comment and keep their expected texts short. Errors come out the same
// way in both kinds, since run returns them before it looks at a key.
constexpr Run kList = run<Comments>;
constexpr Run kParent = run<Comments, kParentKey>;
constexpr Run kCreated = run<Comments, kCreatedKey>;
constexpr Run kProfile = run<Comments, kProfileKey>;
constexpr Run kReactions = run<Comments, kReactionsKey>;


// Shared by the five tables List, ParentKind, DateTime, Profile and Reactions. Each row in them is
// run by both tests below, so a new row covers the two readings without further code.
class GammaCommentReading : public ::testing::TestWithParam<Case> {};

// false takes the route through Comment and its nested records, so the expected text depends on
// the reader and on the record writer.
TEST_P(GammaCommentReading, IntoRecordsThenWritten) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body, false), c.expected) << "body: " << c.body;
}

// Uses the very same expected text as the test above, error wording and column included. A change
// made to one reading alone therefore fails in one of the two tests.
TEST_P(GammaCommentReading, InOnePass) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body, true), c.expected) << "body: " << c.body;
}



// A comment of which only the id is known.
#define BARE_COMMENT(id)                                                                    \
  "{\"body\":null,\"createdAt\":null,\"id\":" id ",\"parentCommentID\":null,"             \
  "\"parentEntityID\":null,\"parentEntityType\":null,\"profile\":null,"                    \
  "\"reactionCount\":null,\"reactions\":[],\"replyAddress\":null,\"reportCount\":null,"   \
  "\"updatedAt\":null,\"userAddress\":null}"

// An author of whom nothing is known.
#define BARE_PROFILE                                                                        \
  "{\"baseAddress\":null,\"bio\":null,\"displayUsernamePublic\":null,\"isCreator\":null,"  \
  "\"isMod\":null,\"name\":null,\"positions\":[],\"profileImage\":null,"                   \
  "\"profileImageOptimized\":null,\"proxyWallet\":null,\"pseudonym\":null}"

const Case kListCases[] = {
    {"empty_list", kList, "[]", "[]"},
    {"whitespace_around", kList, " \n[ ]\t\r\n", "[]"},
    {"only_id", kList, R"([{"id":"c1"}])", "[" BARE_COMMENT("\"c1\"") "]"},
    {"full_comment", kList,
     R"([{"id":"c1","body":"Hello \"all\"","parentEntityType":"Series","parentEntityID":-7,
          "parentCommentID":"c0","userAddress":"0xa","replyAddress":"0xb",
          "createdAt":"2024-03-01T12:00:00+02:00","updatedAt":"2024-03-01 12:00:00.5Z",
          "profile":{"name":"n","pseudonym":"p","displayUsernamePublic":true,"bio":"b",
                     "isMod":false,"isCreator":true,"proxyWallet":"0xw","baseAddress":"0xba",
                     "profileImage":"i.png","profileImageOptimized":{"z":1,"a":[true,null]},
                     "positions":[{"tokenId":"1","positionSize":"2.5"},["2",null]]},
          "reactions":[{"id":"r1","commentID":9,"reactionType":"HEART","icon":"h",
                        "userAddress":"0xc","createdAt":"2024-05-01T14:30:00+02:00",
                        "profile":null,"extra":{"deep":[[{"x":1}]]}}],
          "reportCount":0,"reactionCount":1,"unknown":[1,{"y":"z"}]}])",
     R"([{"body":"Hello \"all\"","createdAt":"2024-03-01T10:00:00Z","id":"c1",)"
     R"("parentCommentID":"c0","parentEntityID":-7,"parentEntityType":"Series",)"
     R"("profile":{"baseAddress":"0xba","bio":"b","displayUsernamePublic":true,)"
     R"("isCreator":true,"isMod":false,"name":"n","positions":[)"
     R"({"positionSize":"2.5","tokenId":"1"},{"positionSize":null,"tokenId":"2"}],)"
     R"("profileImage":"i.png","profileImageOptimized":{"a":[true,null],"z":1},)"
     R"("proxyWallet":"0xw","pseudonym":"p"},"reactionCount":1,"reactions":[)"
     R"({"commentID":9,"createdAt":"2024-05-01T12:30:00Z","icon":"h","id":"r1",)"
     R"("profile":null,"reactionType":"HEART","userAddress":"0xc"}],)"
     R"("replyAddress":"0xb","reportCount":0,"updatedAt":"2024-03-01T12:00:00.500Z",)"
     R"("userAddress":"0xa"}])"},
    {"two_comments_keep_their_order", kList, R"([{"id":"b"},{"id":"a"}])",
     "[" BARE_COMMENT("\"b\"") "," BARE_COMMENT("\"a\"") "]"},
    {"array_form_of_13", kList,
     R"([["c1","x","Event",5,null,null,null,"2024-01-02T03:04:05Z",null,{},[],2,null]])",
     R"([{"body":"x","createdAt":"2024-01-02T03:04:05Z","id":"c1","parentCommentID":null,)"
     R"("parentEntityID":5,"parentEntityType":"Event","profile":)" BARE_PROFILE
     R"(,"reactionCount":null,"reactions":[],"replyAddress":null,"reportCount":2,)"
     R"("updatedAt":null,"userAddress":null}])"},
    {"array_form_of_9", kList, R"([["c1",null,null,null,null,null,null,null,null]])",
     "error: invalid length 9, expected struct Comment with 13 elements at line 1 column 47"},
    {"array_form_of_10_defaults_reactions", kList,
     R"([["c1",null,null,null,null,null,null,null,null,null]])",
     "error: invalid length 11, expected struct Comment with 13 elements at line 1 column 52"},
    {"array_form_of_12", kList,
     R"([["c1",null,null,null,null,null,null,null,null,null,[],null]])",
     "error: invalid length 12, expected struct Comment with 13 elements at line 1 column 60"},
    {"array_form_of_14", kList,
     R"([["c1",null,null,null,null,null,null,null,null,null,[],null,null,null]])",
     "error: trailing characters at line 1 column 66"},
    {"empty_array_form", kList, "[[]]",
     "error: invalid length 0, expected struct Comment with 13 elements at line 1 column 3"},
    {"missing_id", kList, R"([{"body":"x"}])", "error: missing field `id` at line 1 column 13"},
    {"id_in_other_case_is_undeclared", kList, R"([{"ID":"c1"}])",
     "error: missing field `id` at line 1 column 12"},
    {"escaped_key_is_the_key", kList, R"([{"\u0069d":"c1"}])", "[" BARE_COMMENT("\"c1\"") "]"},
    {"duplicate_id", kList, R"([{"id":"c1","id":"c2"}])",
     "error: duplicate field `id` at line 1 column 16"},
    {"duplicate_after_null", kList, R"([{"id":"c1","body":null,"body":"x"}])",
     "error: duplicate field `body` at line 1 column 30"},
    {"undeclared_keys_repeat", kList, R"([{"x":1,"x":[2],"id":"c1"}])",
     "[" BARE_COMMENT("\"c1\"") "]"},
    {"id_null", kList, R"([{"id":null}])",
     "error: invalid type: null, expected a string at line 1 column 11"},
    {"id_number", kList, R"([{"id":5}])",
     "error: invalid type: integer `5`, expected a string at line 1 column 8"},
    {"body_number", kList, R"([{"id":"c","body":5}])",
     "error: invalid type: integer `5`, expected a string at line 1 column 19"},
    {"parent_entity_id_string", kList, R"([{"id":"c","parentEntityID":"5"}])",
     "error: invalid type: string \"5\", expected i64 at line 1 column 31"},
    {"parent_entity_id_too_large", kList,
     R"([{"id":"c","parentEntityID":9223372036854775808}])",
     "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 47"},
    {"parent_entity_id_fraction", kList, R"([{"id":"c","parentEntityID":1.5}])",
     "error: invalid type: floating point `1.5`, expected i64 at line 1 column 31"},
    {"report_count_smallest", kList,
     R"([{"id":"c","reportCount":-9223372036854775808,"reactionCount":18}])",
     R"([{"body":null,"createdAt":null,"id":"c","parentCommentID":null,)"
     R"("parentEntityID":null,"parentEntityType":null,"profile":null,"reactionCount":18,)"
     R"("reactions":[],"replyAddress":null,"reportCount":-9223372036854775808,)"
     R"("updatedAt":null,"userAddress":null}])"},
    {"answer_is_an_object", kList, R"({"id":"c1"})",
     "error: invalid type: map, expected a sequence at line 1 column 0"},
    {"answer_is_empty", kList, "", "error: EOF while parsing a value at line 1 column 0"},
    {"answer_is_html", kList, "<html>", "error: expected value at line 1 column 1"},
    {"element_is_a_string", kList, R"(["c1"])",
     "error: invalid type: string \"c1\", expected struct Comment at line 1 column 5"},
    {"element_is_null", kList, "[null]",
     "error: invalid type: null, expected struct Comment at line 1 column 5"},
    {"trailing_comma_in_list", kList, R"([{"id":"c"},])",
     "error: trailing comma at line 1 column 13"},
    {"trailing_comma_in_object", kList, R"([{"id":"c",}])",
     "error: trailing comma at line 1 column 12"},
    {"missing_colon", kList, R"([{"id" "c"}])", "error: expected `:` at line 1 column 8"},
    {"unquoted_key", kList, R"([{id:"c"}])", "error: key must be a string at line 1 column 3"},
    {"text_after_the_answer", kList, "[] \n x",
     "error: trailing characters at line 2 column 2"},
    {"error_on_a_later_line", kList, "[\n  {\"id\": \"c\",\n   \"reportCount\": 1.0}]",
     "error: invalid type: floating point `1.0`, expected i64 at line 3 column 21"},
};
// The array form needs its 13 elements in declaration order, with one exception: reactions, the
// eleventh, defaults to an empty list. Ten elements thus get past reactions and fail at the next
// place with "invalid length 11", while nine fail at the tenth place with length 9. A fourteenth
// element is reported at its own start. For the i64 fields, 9223372036854775808 is one above the
// largest value but still an integer, hence "invalid value" and not a floating point error. 1.0 is
// refused although it is whole. Columns restart after a line break.
INSTANTIATE_TEST_SUITE_P(List, GammaCommentReading, ::testing::ValuesIn(kListCases), case_name);

// The parent kind: a name as a string, or an object with the name as its
// one key and null as its value; other names are Unknown, not errors.
const Case kParentCases[] = {
    {"event", kParent, R"([{"id":"c","parentEntityType":"Event"}])", R"("Event")"},
    {"series", kParent, R"([{"id":"c","parentEntityType":"Series"}])", R"("Series")"},
    {"perps_asset", kParent, R"([{"id":"c","parentEntityType":"PerpsAsset"}])",
     R"("PerpsAsset")"},
    {"lower_case_is_unknown", kParent, R"([{"id":"c","parentEntityType":"event"}])",
     R"("Unknown")"},
    {"upper_case_is_unknown", kParent, R"([{"id":"c","parentEntityType":"EVENT"}])",
     R"("Unknown")"},
    {"other_name_is_unknown", kParent, R"([{"id":"c","parentEntityType":"Market"}])",
     R"("Unknown")"},
    {"empty_name_is_unknown", kParent, R"([{"id":"c","parentEntityType":""}])", R"("Unknown")"},
    {"name_spelt_unknown", kParent, R"([{"id":"c","parentEntityType":"Unknown"}])",
     R"("Unknown")"},
    {"escaped_letter", kParent, R"([{"id":"c","parentEntityType":"\u0045vent"}])",
     R"("Event")"},
    {"null_is_absent", kParent, R"([{"id":"c","parentEntityType":null}])", "null"},
    {"left_out_is_absent", kParent, R"([{"id":"c"}])", "null"},
    {"object_form", kParent, R"([{"id":"c","parentEntityType":{"Series":null}}])",
     R"("Series")"},
    {"object_form_with_spaces", kParent,
     "[{\"id\":\"c\",\"parentEntityType\":{ \n\"Series\" :\tnull \r}}]", R"("Series")"},
    {"object_form_other_name", kParent, R"([{"id":"c","parentEntityType":{"Comment":null}}])",
     R"("Unknown")"},
    {"object_member_value_integer", kParent,
     R"([{"id":"c","parentEntityType":{"Series":1}}])",
     "error: invalid type: integer `1`, expected unit at line 1 column 41"},
    {"object_member_value_object", kParent,
     R"([{"id":"c","parentEntityType":{"Series":{}}}])",
     "error: invalid type: map, expected unit at line 1 column 40"},
    {"object_member_value_misspelt_null", kParent,
     R"([{"id":"c","parentEntityType":{"Series":nil}}])",
     "error: expected ident at line 1 column 42"},
    {"object_member_without_colon", kParent, R"([{"id":"c","parentEntityType":{"Series"}}])",
     "error: expected `:` at line 1 column 40"},
    {"object_with_two_members", kParent,
     R"([{"id":"c","parentEntityType":{"Series":null,"Event":null}}])",
     "error: expected value at line 1 column 45"},
    {"empty_object", kParent, R"([{"id":"c","parentEntityType":{}}])",
     "error: expected value at line 1 column 32"},
    {"object_key_not_a_string", kParent, R"([{"id":"c","parentEntityType":{1:null}}])",
     "error: invalid type: integer `1`, expected variant identifier at line 1 column 32"},
    {"integer", kParent, R"([{"id":"c","parentEntityType":1}])",
     "error: expected value at line 1 column 31"},
    {"boolean", kParent, R"([{"id":"c","parentEntityType":true}])",
     "error: expected value at line 1 column 31"},
    {"array", kParent, R"([{"id":"c","parentEntityType":["Event"]}])",
     "error: expected value at line 1 column 31"},
    {"misspelt_null", kParent, R"([{"id":"c","parentEntityType":nul}])",
     "error: expected ident at line 1 column 34"},
    {"text_ends_in_the_name", kParent, R"([{"id":"c","parentEntityType":"Eve)",
     "error: EOF while parsing a string at line 1 column 34"},
    {"text_ends_after_colon", kParent, R"([{"id":"c","parentEntityType":)",
     "error: EOF while parsing a value at line 1 column 30"},
    {"text_ends_after_object_colon", kParent, R"([{"id":"c","parentEntityType":{"Series":)",
     "error: EOF while parsing a value at line 1 column 40"},
    {"text_ends_after_object_member", kParent,
     R"([{"id":"c","parentEntityType":{"Series":null)",
     "error: EOF while parsing an object at line 1 column 44"},
    {"duplicate", kParent,
     R"([{"id":"c","parentEntityType":null,"parentEntityType":"Event"}])",
     "error: duplicate field `parentEntityType` at line 1 column 53"},
};
INSTANTIATE_TEST_SUITE_P(ParentKind, GammaCommentReading, ::testing::ValuesIn(kParentCases),
                         case_name);

// Date-times: relaxed RFC 3339 in, UTC out with 0, 3, 6 or 9 fraction digits.
const Case kDateCases[] = {
    {"offset_converted_to_utc", kCreated,
     R"([{"id":"c","createdAt":"2024-03-01T12:00:00+02:00"}])", R"("2024-03-01T10:00:00Z")"},
    {"space_and_half_second", kCreated, R"([{"id":"c","createdAt":"2024-03-01 12:00:00.5Z"}])",
     R"("2024-03-01T12:00:00.500Z")"},
    {"lower_case_t_and_z_micros", kCreated,
     R"([{"id":"c","createdAt":"2024-03-01t12:00:00.000123z"}])",
     R"("2024-03-01T12:00:00.000123Z")"},
    {"utc_word", kCreated, R"([{"id":"c","createdAt":"2024-03-01T12:00:00 UTC"}])",
     R"("2024-03-01T12:00:00Z")"},
    {"utc_word_any_case", kCreated, R"([{"id":"c","createdAt":"2024-03-01T12:00:00uTc"}])",
     R"("2024-03-01T12:00:00Z")"},
    {"fraction_of_four_digits", kCreated,
     R"([{"id":"c","createdAt":"2024-03-05T08:20:30.1234Z"}])",
     R"("2024-03-05T08:20:30.123400Z")"},
    {"nanoseconds", kCreated, R"([{"id":"c","createdAt":"2024-03-05T08:20:30.123456789Z"}])",
     R"("2024-03-05T08:20:30.123456789Z")"},
    {"digits_past_the_ninth_dropped", kCreated,
     R"([{"id":"c","createdAt":"2024-03-05T08:20:30.1234567899Z"}])",
     R"("2024-03-05T08:20:30.123456789Z")"},
    {"zero_fraction_dropped", kCreated, R"([{"id":"c","createdAt":"2024-03-05T08:20:30.000Z"}])",
     R"("2024-03-05T08:20:30Z")"},
    {"minus_sign_character", kCreated,
     "[{\"id\":\"c\",\"createdAt\":\"2024-03-01T12:00:00\xE2\x88\x92" "05:00\"}]",
     R"("2024-03-01T17:00:00Z")"},
    {"offset_without_colon", kCreated, R"([{"id":"c","createdAt":"2024-03-01T12:00:00+0530"}])",
     R"("2024-03-01T06:30:00Z")"},
    {"offset_crosses_the_day", kCreated, R"([{"id":"c","createdAt":"2024-03-01T01:00:00+02:00"}])",
     R"("2024-02-29T23:00:00Z")"},
    {"leap_second", kCreated, R"([{"id":"c","createdAt":"2016-12-31T23:59:60Z"}])",
     R"("2016-12-31T23:59:60Z")"},
    {"year_zero_before_utc", kCreated, R"([{"id":"c","createdAt":"0000-01-01T00:30:00+01:00"}])",
     R"("-0001-12-31T23:30:00Z")"},
    {"escaped_text", kCreated, R"([{"id":"c","createdAt":"2024-03-01T12:00:00\u005a"}])",
     R"("2024-03-01T12:00:00Z")"},
    {"null_is_absent", kCreated, R"([{"id":"c","createdAt":null}])", "null"},
    {"without_offset", kCreated, R"([{"id":"c","createdAt":"2024-03-01T12:00:00"}])",
     "error: premature end of input at line 1 column 44"},
    {"date_only", kCreated, R"([{"id":"c","createdAt":"2024-03-01"}])",
     "error: premature end of input at line 1 column 35"},
    {"other_separator", kCreated, R"([{"id":"c","createdAt":"2024-03-01X12:00:00Z"}])",
     "error: input contains invalid characters at line 1 column 45"},
    {"text_after_offset", kCreated, R"([{"id":"c","createdAt":"2024-03-01T12:00:00Zjunk"}])",
     "error: trailing input at line 1 column 49"},
    {"month_out_of_range", kCreated, R"([{"id":"c","createdAt":"2024-13-01T12:00:00Z"}])",
     "error: input is out of range at line 1 column 45"},
    {"count_of_seconds", kCreated, R"([{"id":"c","createdAt":1709294400}])",
     "error: invalid type: integer `1709294400`, expected an RFC 3339 formatted date and time "
     "string at line 1 column 33"},
    {"updated_at_too", kList,
     R"([{"id":"c","updatedAt":"2024-03-01T12:00:00"}])",
     "error: premature end of input at line 1 column 44"},
};
// Fractions are padded to the next group of three digits: .5 becomes .500 and .1234 becomes
// .123400. A tenth digit is cut, not rounded, so .1234567899 ends in 789. Conversion to UTC can
// cross a day: 01:00 on 1 March 2024 at +02:00 is 23:00 on 29 February. The minus case uses the
// three-byte UTF-8 minus sign; its literal is split in two because the hex escape would otherwise
// swallow the digits 05. Errors point at the closing quote wherever the fault lies, because the
// text is parsed after the whole string was read.
INSTANTIATE_TEST_SUITE_P(DateTime, GammaCommentReading, ::testing::ValuesIn(kDateCases),
                         case_name);

// The author profile and its positions.
const Case kProfileCases[] = {
    {"null_is_absent", kProfile, R"([{"id":"c","profile":null}])", "null"},
    {"empty_object", kProfile, R"([{"id":"c","profile":{}}])", BARE_PROFILE},
    {"positions_empty", kProfile, R"([{"id":"c","profile":{"positions":[]}}])", BARE_PROFILE},
    {"positions_null", kProfile, R"([{"id":"c","profile":{"positions":null}}])",
     "error: invalid type: null, expected a sequence at line 1 column 38"},
    {"position_null", kProfile, R"([{"id":"c","profile":{"positions":[null]}}])",
     "error: invalid type: null, expected struct CommentPosition at line 1 column 39"},
    {"position_as_array", kProfile, R"([{"id":"c","profile":{"positions":[["1","2.5"]]}}])",
     R"({"baseAddress":null,"bio":null,"displayUsernamePublic":null,"isCreator":null,)"
     R"("isMod":null,"name":null,"positions":[{"positionSize":"2.5","tokenId":"1"}],)"
     R"("profileImage":null,"profileImageOptimized":null,"proxyWallet":null,"pseudonym":null})"},
    {"position_array_of_1", kProfile, R"([{"id":"c","profile":{"positions":[["1"]]}}])",
     "error: invalid length 1, expected struct CommentPosition with 2 elements at line 1 "
     "column 40"},
    {"position_array_of_0", kProfile, R"([{"id":"c","profile":{"positions":[[]]}}])",
     "error: invalid length 0, expected struct CommentPosition with 2 elements at line 1 "
     "column 37"},
    {"position_array_of_3", kProfile, R"([{"id":"c","profile":{"positions":[["1","2.5","x"]]}}])",
     "error: trailing characters at line 1 column 47"},
    {"position_size_number", kProfile,
     R"([{"id":"c","profile":{"positions":[{"positionSize":2.5}]}}])",
     "error: invalid type: floating point `2.5`, expected a string at line 1 column 54"},
    {"position_with_other_keys", kProfile,
     R"([{"id":"c","profile":{"positions":[{"size":"3"}]}}])",
     R"({"baseAddress":null,"bio":null,"displayUsernamePublic":null,"isCreator":null,)"
     R"("isMod":null,"name":null,"positions":[{"positionSize":null,"tokenId":null}],)"
     R"("profileImage":null,"profileImageOptimized":null,"proxyWallet":null,"pseudonym":null})"},
    {"position_duplicate_token", kProfile,
     R"([{"id":"c","profile":{"positions":[{"tokenId":"1","tokenId":"2"}]}}])",
     "error: duplicate field `tokenId` at line 1 column 59"},
    {"image_optimized_number", kProfile,
     R"([{"id":"c","profile":{"profileImageOptimized":7}}])",
     R"({"baseAddress":null,"bio":null,"displayUsernamePublic":null,"isCreator":null,)"
     R"("isMod":null,"name":null,"positions":[],"profileImage":null,)"
     R"("profileImageOptimized":7,"proxyWallet":null,"pseudonym":null})"},
    {"image_optimized_nested", kProfile,
     R"([{"id":"c","profile":{"profileImageOptimized":{"url":"u","sizes":[1.5,{"w":-2}]}}}])",
     R"({"baseAddress":null,"bio":null,"displayUsernamePublic":null,"isCreator":null,)"
     R"("isMod":null,"name":null,"positions":[],"profileImage":null,)"
     R"("profileImageOptimized":{"sizes":[1.5,{"w":-2}],"url":"u"},"proxyWallet":null,)"
     R"("pseudonym":null})"},
    {"image_optimized_null", kProfile, R"([{"id":"c","profile":{"profileImageOptimized":null}}])",
     BARE_PROFILE},
    {"image_optimized_twice_first_null", kProfile,
     R"([{"id":"c","profile":{"profileImageOptimized":null,"profileImageOptimized":1}}])",
     "error: duplicate field `profileImageOptimized` at line 1 column 74"},
    {"is_mod_string", kProfile, R"([{"id":"c","profile":{"isMod":"true"}}])",
     "error: invalid type: string \"true\", expected a boolean at line 1 column 36"},
    {"is_mod_lower_case_is_undeclared", kProfile, R"([{"id":"c","profile":{"ismod":true}}])",
     BARE_PROFILE},
    {"array_of_ten", kProfile,
     R"([{"id":"c","profile":["n","p",false,"b",true,null,"0xw","0xb","i",[1]]}])",
     R"({"baseAddress":"0xb","bio":"b","displayUsernamePublic":false,"isCreator":null,)"
     R"("isMod":true,"name":"n","positions":[],"profileImage":"i",)"
     R"("profileImageOptimized":[1],"proxyWallet":"0xw","pseudonym":"p"})"},
    {"array_of_eleven", kProfile,
     R"([{"id":"c","profile":[null,null,null,null,null,null,null,null,null,null,[["t","s"]]]}])",
     R"({"baseAddress":null,"bio":null,"displayUsernamePublic":null,"isCreator":null,)"
     R"("isMod":null,"name":null,"positions":[{"positionSize":"s","tokenId":"t"}],)"
     R"("profileImage":null,"profileImageOptimized":null,"proxyWallet":null,"pseudonym":null})"},
    {"array_of_eleven_positions_null", kProfile,
     R"([{"id":"c","profile":[null,null,null,null,null,null,null,null,null,null,null]}])",
     "error: invalid type: null, expected a sequence at line 1 column 76"},
    {"array_of_nine", kProfile,
     R"([{"id":"c","profile":[null,null,null,null,null,null,null,null,null]}])",
     "error: invalid length 9, expected struct CommentProfile with 11 elements at line 1 "
     "column 67"},
    {"array_of_twelve", kProfile,
     R"([{"id":"c","profile":[null,null,null,null,null,null,null,null,null,null,[],1]}])",
     "error: trailing characters at line 1 column 76"},
    {"empty_array", kProfile, R"([{"id":"c","profile":[]}])",
     "error: invalid length 0, expected struct CommentProfile with 11 elements at line 1 "
     "column 23"},
    {"number", kProfile, R"([{"id":"c","profile":3}])",
     "error: invalid type: integer `3`, expected struct CommentProfile at line 1 column 22"},
    {"misspelt_null", kProfile, R"([{"id":"c","profile":nil}])",
     "error: expected ident at line 1 column 23"},
};
// Positions may be left out and then become an empty list, but null in their place is an error.
// They come last of the 11 elements in the array form, so ten elements suffice and nine do not. A
// position object may lack both members, while its array form needs exactly two.
// profileImageOptimized accepts any JSON and keeps it, with the keys of nested objects sorted: url
// and sizes come out as sizes, url. A null there is written like an absent one, yet it still
// counts as seen, so a second occurrence is a duplicate.
INSTANTIATE_TEST_SUITE_P(Profile, GammaCommentReading, ::testing::ValuesIn(kProfileCases),
                         case_name);

// The reactions of a comment.
#define BARE_REACTION(id)                                                                   \
  "{\"commentID\":null,\"createdAt\":null,\"icon\":null,\"id\":" id ",\"profile\":null,"   \
  "\"reactionType\":null,\"userAddress\":null}"

// A reaction requires its id, as a comment does, and its other members may be absent. A null list
// is refused, unlike a list that is left out. The two dates in created_at_same_instant differ in
// offset, separator and letter case but name one moment: 14:30 at +02:00 is 12:30 UTC, so both are
// written alike. `commentId` is not `commentID`; the misspelt key is skipped without an error and
// the member stays null.
const Case kReactionCases[] = {
    {"only_id", kReactions, R"([{"id":"c","reactions":[{"id":"r1"}]}])",
     "[" BARE_REACTION("\"r1\"") "]"},
    {"empty", kReactions, R"([{"id":"c","reactions":[]}])", "[]"},
    {"null", kReactions, R"([{"id":"c","reactions":null}])",
     "error: invalid type: null, expected a sequence at line 1 column 27"},
    {"object", kReactions, R"([{"id":"c","reactions":{}}])",
     "error: invalid type: map, expected a sequence at line 1 column 23"},
    {"null_element", kReactions, R"([{"id":"c","reactions":[null]}])",
     "error: invalid type: null, expected struct CommentReaction at line 1 column 28"},
    {"without_id", kReactions, R"([{"id":"c","reactions":[{}]}])",
     "error: missing field `id` at line 1 column 26"},
    {"id_number", kReactions, R"([{"id":"c","reactions":[{"id":5}]}])",
     "error: invalid type: integer `5`, expected a string at line 1 column 31"},
    {"comment_id", kReactions, R"([{"id":"c","reactions":[{"id":"r","commentID":42}]}])",
     R"([{"commentID":42,"createdAt":null,"icon":null,"id":"r","profile":null,)"
     R"("reactionType":null,"userAddress":null}])"},
    {"comment_id_negative", kReactions, R"([{"id":"c","reactions":[{"id":"r","commentID":-3}]}])",
     R"([{"commentID":-3,"createdAt":null,"icon":null,"id":"r","profile":null,)"
     R"("reactionType":null,"userAddress":null}])"},
    {"comment_id_fraction", kReactions,
     R"([{"id":"c","reactions":[{"id":"r","commentID":2.5}]}])",
     "error: invalid type: floating point `2.5`, expected i64 at line 1 column 49"},
    {"comment_id_too_large", kReactions,
     R"([{"id":"c","reactions":[{"id":"r","commentID":9223372036854775808}]}])",
     "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 65"},
    {"comment_id_string", kReactions, R"([{"id":"c","reactions":[{"id":"r","commentID":"42"}]}])",
     "error: invalid type: string \"42\", expected i64 at line 1 column 50"},
    {"comment_id_key_case", kReactions, R"([{"id":"c","reactions":[{"id":"r","commentId":1}]}])",
     "[" BARE_REACTION("\"r\"") "]"},
    {"created_at_same_instant", kReactions,
     R"([{"id":"c","reactions":[{"id":"r","createdAt":"2024-05-01T14:30:00+02:00"},)"
     R"({"id":"s","createdAt":"2024-05-01 12:30:00z"}]}])",
     R"([{"commentID":null,"createdAt":"2024-05-01T12:30:00Z","icon":null,"id":"r",)"
     R"("profile":null,"reactionType":null,"userAddress":null},)"
     R"({"commentID":null,"createdAt":"2024-05-01T12:30:00Z","icon":null,"id":"s",)"
     R"("profile":null,"reactionType":null,"userAddress":null}])"},
    {"created_at_twice_first_null", kReactions,
     R"([{"id":"c","reactions":[{"id":"r","createdAt":null,"createdAt":null}]}])",
     "error: duplicate field `createdAt` at line 1 column 62"},
    {"created_at_without_offset", kReactions,
     R"([{"id":"c","reactions":[{"id":"r","createdAt":"2024-05-01T12:30:00"}]}])",
     "error: premature end of input at line 1 column 67"},
    {"array_of_seven", kReactions,
     R"([{"id":"c","reactions":[["r",1,"LIKE","i","0xu","2024-05-01T12:30:00Z",null]]}])",
     R"([{"commentID":1,"createdAt":"2024-05-01T12:30:00Z","icon":"i","id":"r",)"
     R"("profile":null,"reactionType":"LIKE","userAddress":"0xu"}])"},
    {"array_of_six", kReactions,
     R"([{"id":"c","reactions":[["r",null,null,null,null,null]]}])",
     "error: invalid length 6, expected struct CommentReaction with 7 elements at line 1 "
     "column 54"},
    {"empty_array", kReactions, R"([{"id":"c","reactions":[[]]}])",
     "error: invalid length 0, expected struct CommentReaction with 7 elements at line 1 "
     "column 26"},
    {"array_of_eight", kReactions,
     R"([{"id":"c","reactions":[["r",null,null,null,null,null,null,null]]}])",
     "error: trailing characters at line 1 column 60"},
    {"profile_with_null_positions", kReactions,
     R"([{"id":"c","reactions":[{"id":"r","profile":{"positions":null}}]}])",
     "error: invalid type: null, expected a sequence at line 1 column 61"},
    {"profile_kept", kReactions,
     R"([{"id":"c","reactions":[{"id":"r","profile":{"name":"n"}}]}])",
     R"([{"commentID":null,"createdAt":null,"icon":null,"id":"r","profile":)"
     R"({"baseAddress":null,"bio":null,"displayUsernamePublic":null,"isCreator":null,)"
     R"("isMod":null,"name":"n","positions":[],"profileImage":null,)"
     R"("profileImageOptimized":null,"proxyWallet":null,"pseudonym":null},)"
     R"("reactionType":null,"userAddress":null}])"},
};
// The array form holds seven elements in the order id, comment id, type, icon, user address, date,
// profile. Six are too few even though the missing profile could have been null, since no element
// here has a default in this form. A reaction's profile follows the same rules as a comment's, so
// null positions inside it fail the whole answer, and the column still counts from the start of
// the body.
INSTANTIATE_TEST_SUITE_P(Reactions, GammaCommentReading, ::testing::ValuesIn(kReactionCases),
                         case_name);

// Arrays and objects that are read may be open 127 deep at once, the list,
// the comment and the profile included; skipped values may nest any depth.
std::string nested_image(int depth) {
  // The image is made of empty arrays inside one another: depth 2 gives `[[]]`. The tail closes
  // the profile, the comment and the list, in that order.
  return R"([{"id":"c","profile":{"profileImageOptimized":)" + std::string(depth, '[') +
         std::string(depth, ']') + "}}]";
}

// Tests both sides of the limit: 124 brackets plus the three levels around them make 127 and pass,
// one more is refused.
TEST(GammaCommentNesting, KeptValueMayNestUpToTheLimit) {
  for (bool one_pass : {false, true}) {
    // Searches for the word "error" instead of comparing the long bracket text; neither the body
    // nor its written member contains that word.
    EXPECT_EQ(kProfile(nested_image(124), one_pass).find("error"), std::string::npos);
    // The list, the comment and the profile take three levels: the 125th
    // bracket of the image would be the 128th.
    const std::string body = nested_image(125);
    // The search starts at index 1 to step over the list's own bracket and finds the first bracket
    // of the image, at index 46. Adding 124 gives the 125th, at index 170. Columns count from 1,
    // hence the extra 1 below and an expected column of 171.
    const std::size_t bracket = body.find('[', 1) + 124;
    EXPECT_EQ(run<Comments>(body, one_pass),
              "error: recursion limit exceeded at line 1 column " + std::to_string(bracket + 1));
  }
}

// A value under an undeclared key is passed over without counting towards the limit of 127. The
// reading must also resume correctly after it, because the profile follows the first deep value.
TEST(GammaCommentNesting, SkippedMemberOfAnyDepthIsPassedOver) {
  // 5000 levels lie far beyond the limit, so counting them, even in one of the two places, would
  // produce an error. The body puts the text once in the comment and once in the profile.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const std::string body = R"([{"id":"c","other":)" + deep + R"(,"profile":{"x":)" + deep + "}}]";
  for (bool one_pass : {false, true})
    EXPECT_EQ(kProfile(body, one_pass), BARE_PROFILE);
}

// Values no answer text carries, and the number kinds Python sees.
TEST(GammaCommentWriting, RecordsBuiltInCode) {
  // Filling the record by hand reaches states that reading cannot be given in plain text form, and
  // tests the writer without the reader.
  Comment c;
  c.id = "c";
  // A kind that was not recognised is written as "Unknown"; the name that arrived is not kept in
  // the enum.
  c.parent_entity_type = ParentEntityType::Unknown;
  c.parent_entity_id = std::numeric_limits<std::int64_t>::max();
  c.report_count = -1;
  // A year above 9999 gets a plus sign and five digits, and a single nanosecond forces the full
  // nine-digit fraction: +10000-01-01T00:00:00.000000001Z.
  c.created_at = json::DateTime::from_unix(253402300800, 1);  // 10000-01-01, one nanosecond
  // Year 0 starts at -62167219200, so one second less falls in year -1 and is written as
  // -0001-12-31T23:59:59Z, without a fraction because the nanoseconds are 0.
  c.updated_at = json::DateTime::from_unix(-62167219201, 0);  // one second before year 0
  CommentProfile p;
  // Initialised in declaration order, token id first and size second. The written object sorts its
  // keys and so shows positionSize first.
  p.positions.push_back({std::nullopt, std::string("0")});
  // Copies the profile as it is now, so its position has to be added before this line.
  c.profile = p;
  CommentReaction reaction;
  reaction.id = "r";
  // The smallest i64 has no positive counterpart in the type, which makes it a useful check that
  // the writer handles the sign without overflow.
  reaction.comment_id = std::numeric_limits<std::int64_t>::min();
  c.reactions.push_back(reaction);

  const json::Value v = json::to_value(c);
  EXPECT_EQ(json::to_compact(v),
            R"({"body":null,"createdAt":"+10000-01-01T00:00:00.000000001Z","id":"c",)"
            R"("parentCommentID":null,"parentEntityID":9223372036854775807,)"
            R"("parentEntityType":"Unknown","profile":{"baseAddress":null,"bio":null,)"
            R"("displayUsernamePublic":null,"isCreator":null,"isMod":null,"name":null,)"
            R"("positions":[{"positionSize":"0","tokenId":null}],"profileImage":null,)"
            R"("profileImageOptimized":null,"proxyWallet":null,"pseudonym":null},)"
            R"("reactionCount":null,"reactions":[{"commentID":-9223372036854775808,)"
            R"("createdAt":null,"icon":null,"id":"r","profile":null,"reactionType":null,)"
            R"("userAddress":null}],"replyAddress":null,"reportCount":-1,)"
            R"("updatedAt":"-0001-12-31T23:59:59Z","userAddress":null})");
  // The number kind follows the value, not the field: both fields are i64, yet -1 is held as Int
  // and 9223372036854775807 as UInt. Code that inspects a value must expect either kind for the
  // same member.
  EXPECT_EQ(v.find("reportCount")->kind(), json::Kind::Int);
  EXPECT_EQ(v.find("parentEntityID")->kind(), json::Kind::UInt);
}

// Ties the three views of a kind together: its C++ name function, the JSON string written for it
// and the lookup from a name. An enumerator whose name was changed in just one of them fails here.
TEST(GammaCommentWriting, EveryKindHasItsName) {
  const std::pair<ParentEntityType, std::string_view> kinds[] = {
      {ParentEntityType::Event, "Event"},
      {ParentEntityType::Series, "Series"},
      {ParentEntityType::PerpsAsset, "PerpsAsset"},
      {ParentEntityType::Unknown, "Unknown"},
  };
  for (const auto& [kind, name] : kinds) {
    EXPECT_EQ(parent_entity_type_name(kind), name);
    EXPECT_EQ(json::to_value(kind).as_string(), name);
    // The way back is checked in the loop for the three real kinds. Unknown follows separately,
    // beside a name that merely falls back to it.
    if (kind != ParentEntityType::Unknown) EXPECT_EQ(parent_entity_type_from_name(name), kind);
  }
  EXPECT_EQ(parent_entity_type_from_name("Unknown"), ParentEntityType::Unknown);
  // Differs from PerpsAsset in the case of one letter, which is enough to miss the lookup. The
  // fallback reports no error, so such a name loses its meaning silently.
  EXPECT_EQ(parent_entity_type_from_name("Perpsasset"), ParentEntityType::Unknown);
}

// The record read into C++ keeps what the value shows: the kinds and the
// instants, not their texts.
TEST(GammaCommentWriting, RecordFieldsHoldTheParsedValues) {
  // Reads straight into the records, without writing them again, so the checks below see the
  // fields themselves. The body uses the object form of the kind and a date with an offset and a
  // fraction.
  auto comments = json::from_body<Comments>(
      R"([{"id":"c","parentEntityType":{"PerpsAsset":null},"createdAt":"1970-01-01T01:00:00.25+01:00",)"
      R"("reactions":[{"id":"r","commentID":7}]}])");
  ASSERT_TRUE(comments) << comments.error().text();
  // Guards front(), which would be undefined on an empty vector.
  ASSERT_EQ(comments->size(), 1u);
  const Comment& c = comments->front();
  // The object form leaves no trace in the record: the field holds the same enumerator that the
  // plain string "PerpsAsset" would give.
  EXPECT_EQ(c.parent_entity_type, ParentEntityType::PerpsAsset);
  // Stops the test before the arrows below dereference an empty optional.
  ASSERT_TRUE(c.created_at.has_value());
  // 01:00:00.25 at +01:00 is 00:00:00.25 UTC on the first day of 1970: zero whole seconds, with
  // the quarter kept apart as 250,000,000 nanoseconds. The offset itself is not part of what is
  // compared.
  EXPECT_EQ(c.created_at->unix_seconds(), 0);
  EXPECT_EQ(c.created_at->nanosecond(), 250'000'000u);
  ASSERT_EQ(c.reactions.size(), 1u);
  EXPECT_EQ(c.reactions[0].comment_id, 7);
  // The body has no profile, and the record keeps that as an empty optional rather than a profile
  // with empty fields. In written form the same state appears as null.
  EXPECT_FALSE(c.profile.has_value());
}

// The lists fix the attribute names seen from Python and their order, which matches the order of
// elements in the array form. Inserting a field in the middle would therefore also shift what
// array answers mean.
TEST(GammaCommentClasses, AttributesInOrderWithTheirKeys) {
  using V = std::vector<std::string>;
  // A key is spelt out where it is not the plain camelCase of the attribute: parent_entity_id
  // would give parentEntityId, but the key is parentEntityID. created_at stands alone because
  // createdAt follows the pattern.
  EXPECT_EQ(python_class<Comment>(),
            (V{"Comment", "id", "body", "parent_entity_type", "parent_entity_id=parentEntityID",
               "parent_comment_id=parentCommentID", "user_address", "reply_address",
               "created_at", "updated_at", "profile", "reactions", "report_count",
               "reaction_count"}));
  // comment_id is the one exception to the pattern here; the case comment_id_key_case above shows
  // that commentId is not taken in its place.
  EXPECT_EQ(python_class<CommentReaction>(),
            (V{"CommentReaction", "id", "comment_id=commentID", "reaction_type", "icon",
               "user_address", "created_at", "profile"}));
  // positions stands last, which is what allows an array of ten elements to leave it out.
  EXPECT_EQ(python_class<CommentProfile>(),
            (V{"CommentProfile", "name", "pseudonym", "display_username_public", "bio", "is_mod",
               "is_creator", "proxy_wallet", "base_address", "profile_image",
               "profile_image_optimized", "positions"}));
  // The token comes before the size, so `["1","2.5"]` means token 1 with size 2.5, the reverse of
  // the sorted keys in the written object.
  EXPECT_EQ(python_class<CommentPosition>(), (V{"CommentPosition", "token_id", "position_size"}));
}

}  // namespace
}  // namespace veltrane::gamma
