// The second-generation activity row: the trade row's members with an
// activity side, plus the optional `is_combo`, the kind `type` and
// `usdc_size`. Each case reads one answer through the named reader (then
// written) and in one pass, and shows the compact JSON of the record (or of
// one member), or the error with its position.
#include <gtest/gtest.h>

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "data/v2/records/activity.hpp"
#include "data_v2_records_util.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace veltrane::data::v2 {
namespace {

using test_util::array_text;
using test_util::Case;
using test_util::case_name;
using test_util::Member;
using test_util::object_text;
using test_util::Run;
using test_util::run;

// Feeds JSON texts to the activity readers and compares the outcome, a written record or an error
// text, with a literal. The case functions build bodies from the kActivity table and pair each
// with a Run; the instantiations hand them to the two parameterised tests, so one expected text
// serves both ways of reading. A Run is a reader bound at compile time, together with a key when
// just one member is to be shown. The last test calls the reader directly, since written text
// cannot show whether a side or type was matched to a name.
constexpr char kIsComboKey[] = "is_combo";
constexpr char kSideKey[] = "side";
constexpr char kTypeKey[] = "type";
constexpr char kUsdcSizeKey[] = "usdc_size";
constexpr char kOutcomeIndexKey[] = "outcome_index";
constexpr char kTimestampKey[] = "timestamp";

constexpr Run kOne = run<read_v2_activity>;
constexpr Run kList = run<read_v2_activity_list>;
// The key is a template argument, which has to be an object with static storage. A string literal
// in its place would not compile, hence the named arrays above.
constexpr Run kIsCombo = run<read_v2_activity, kIsComboKey>;
constexpr Run kSide = run<read_v2_activity, kSideKey>;
constexpr Run kType = run<read_v2_activity, kTypeKey>;
constexpr Run kUsdcSize = run<read_v2_activity, kUsdcSizeKey>;
constexpr Run kOutcomeIndex = run<read_v2_activity, kOutcomeIndexKey>;
constexpr Run kTimestamp = run<read_v2_activity, kTimestampKey>;

// Every member of an activity row, in declaration order.
constexpr Member kActivity[] = {
    {"bio", R"("b")"},
    {"condition_id", R"("0xc")"},
    {"event_slug", R"("e")"},
    {"icon", R"("i.png")"},
    {"is_combo", "true"},
    {"name", R"("n")"},
    {"outcome", R"("Yes")"},
    {"outcome_index", "1"},
    {"price", "0.5"},
    {"profile_image", R"("pi")"},
    {"profile_image_optimized", R"("po")"},
    {"proxy_wallet", R"("0xw")"},
    {"pseudonym", R"("p")"},
    {"side", R"("IN")"},
    {"size", "12"},
    {"slug", R"("s")"},
    {"timestamp", "1700000000"},
    {"title", R"("T")"},
    {"token_id", R"("77")"},
    {"transaction_hash", R"("0xh")"},
    {"type", R"("TRADE")"},
    {"usdc_size", "6"},
};
// The index of is_combo in kActivity, counted from 0: bio, condition_id, event_slug and icon take
// 0 to 3. A member added ahead of it in the table moves it, and activity_array_with would then
// change another value.
constexpr std::size_t kIsComboPosition = 4;

// The written record, `is_combo` as given.
std::string written(std::string_view is_combo) {
  // The sizes go in as 12 and 6 and come back as 12.0 and 6.0 because they are floats, while
  // outcome_index and timestamp are integers and keep their form. The argument is spliced in as
  // raw JSON, so it has to be a literal such as true or null.
  return R"({"bio":"b","condition_id":"0xc","event_slug":"e","icon":"i.png","is_combo":)" +
         std::string(is_combo) +
         R"(,"name":"n","outcome":"Yes","outcome_index":1,"price":0.5,"profile_image":"pi",)"
         R"("profile_image_optimized":"po","proxy_wallet":"0xw","pseudonym":"p","side":"IN",)"
         R"("size":12.0,"slug":"s","timestamp":1700000000,"title":"T","token_id":"77",)"
         R"("transaction_hash":"0xh","type":"TRADE","usdc_size":6.0})";
}

// Members in first lead the object and stand in for the table's own of the same key, so a key
// given there once is no duplicate, while a key given twice is. Keys in dropped are left out.
// Leading the object keeps error columns easy to count: {"side": is 8 characters, so a null side
// ends at column 12.
std::string activity(std::initializer_list<Member> first = {},
                     std::initializer_list<std::string_view> dropped = {}) {
  return object_text(kActivity, first, dropped);
}

// Gives the values without their keys, in table order, and just the first count of them, so a
// count below 22 makes an array that is too short.
std::string activity_array(std::size_t count) { return array_text(kActivity, count); }
// Works on a copy because the table is constant. The position must be below 22, as the vector's
// index operator does not check it.
std::string activity_array_with(std::size_t position, std::string_view value) {
  std::vector<Member> members(std::begin(kActivity), std::end(kActivity));
  members[position].value = value;
  return array_text(members, members.size());
}

std::string reversed_activity_with_extras() {
  std::vector<Member> members(std::rbegin(kActivity), std::rend(kActivity));
  // At begin() + 5 of the reversed table, extra lands between title and timestamp, while more
  // comes last. Both values are nested, so they have to be skipped whole for the members after
  // them to be found.
  members.insert(members.begin() + 5, {"extra", R"({"a":[1,{"b":null}],"c":[[]]})"});
  members.push_back({"more", "[{},[{}]]"});
  return object_text(members);
}

class DataV2ActivityReading : public ::testing::TestWithParam<Case> {};

TEST_P(DataV2ActivityReading, ByTheNamedReader) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body, false), c.expected) << "body: " << c.body;
}

// Shares its expected text with the test above, so the two paths must agree on values, on messages
// and on the column of an error.
TEST_P(DataV2ActivityReading, InOnePass) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body, true), c.expected) << "body: " << c.body;
}

// A missing member is noticed at the closing brace, so its column is the object's length: 364
// characters in full, 349 without the 15 of "type":"TRADE", and its comma. When several are
// missing, the first in declaration order is named, as with bio and usdc_size. A short array gets
// a length error at its closing bracket, column 110 for 21 values. A 23rd value is called trailing
// characters instead, at column 113, the 0 after the added comma.
std::vector<Case> record_cases() {
  const std::string full = activity_array(22);
  return {
      {"every_member", kOne, activity(), written("true")},
      {"reverse_order_and_undeclared_members", kOne, reversed_activity_with_extras(),
       written("true")},
      {"empty_object", kOne, "{}", "error: missing field `bio` at line 1 column 2"},
      {"missing_type", kOne, activity({}, {"type"}),
       "error: missing field `type` at line 1 column 349"},
      {"missing_bio_and_usdc_size", kOne, activity({}, {"bio", "usdc_size"}),
       "error: missing field `bio` at line 1 column 340"},
      {"duplicate_side_equal_values", kOne, activity({{"side", R"("IN")"}, {"side", R"("IN")"}}),
       "error: duplicate field `side` at line 1 column 19"},
      {"title_null", kOne, activity({{"title", "null"}}),
       "error: invalid type: null, expected a string at line 1 column 13"},
      {"array_form_of_22", kOne, full, written("true")},
      {"array_form_is_combo_null", kOne, activity_array_with(kIsComboPosition, "null"),
       written("null")},
      {"array_form_empty", kOne, "[]",
       "error: invalid length 0, expected struct Activity with 22 elements at line 1 column 2"},
      {"array_form_of_21", kOne, activity_array(21),
       "error: invalid length 21, expected struct Activity with 22 elements at line 1 column 110"},
      {"array_form_of_23", kOne, std::string(full).insert(full.size() - 1, ",0"),
       "error: trailing characters at line 1 column 113"},
      {"record_string", kOne, R"("x")",
       "error: invalid type: string \"x\", expected struct Activity at line 1 column 3"},
      {"record_number", kOne, "1.5",
       "error: invalid type: floating point `1.5`, expected struct Activity at line 1 column 3"},
      {"record_null", kOne, "null",
       "error: invalid type: null, expected struct Activity at line 1 column 4"},
      {"list_empty", kList, "[]", "[]"},
      {"list_of_two", kList, "[" + activity() + "," + full + "]",
       "[" + written("true") + "," + written("true") + "]"},
      {"list_second_fails", kList, "[" + activity() + ",{}]",
       "error: missing field `bio` at line 1 column 368"},
  };
}
// The prefix becomes part of each test's name and must differ between the instantiations of one
// fixture; within a table the case names must be unique too.
INSTANTIATE_TEST_SUITE_P(Record, DataV2ActivityReading, ::testing::ValuesIn(record_cases()),
                         case_name);

// `is_combo`: absent and null are none, distinct from false; only the two
// literals otherwise; a null given first still counts as given.
std::vector<Case> is_combo_cases() {
  // The value starts at column 13, after {"is_combo":. A wrong type is reported at the end of the
  // value, so the text "true" gives 18, but a broken literal at the character that breaks it: True
  // fails at 13, nulL at 16. A repeated key is refused as soon as its name is read, at column 27,
  // before the second value is looked at.
  return {
      {"absent", kIsCombo, activity({}, {"is_combo"}), "null"},
      {"null", kIsCombo, activity({{"is_combo", "null"}}), "null"},
      {"false", kIsCombo, activity({{"is_combo", "false"}}), "false"},
      {"true", kIsCombo, activity({{"is_combo", "true"}}), "true"},
      {"string", kIsCombo, activity({{"is_combo", R"("true")"}}),
       "error: invalid type: string \"true\", expected a boolean at line 1 column 18"},
      {"number", kIsCombo, activity({{"is_combo", "1"}}),
       "error: invalid type: integer `1`, expected a boolean at line 1 column 13"},
      {"capitalised_literal", kIsCombo, activity({{"is_combo", "True"}}),
       "error: expected value at line 1 column 13"},
      {"misspelt_null", kIsCombo, activity({{"is_combo", "nulL"}}),
       "error: expected ident at line 1 column 16"},
      {"cut_off_null", kIsCombo, R"({"is_combo":nul)",
       "error: EOF while parsing a value at line 1 column 15"},
      {"twice_null_first", kIsCombo, activity({{"is_combo", "null"}, {"is_combo", "true"}}),
       "error: duplicate field `is_combo` at line 1 column 27"},
  };
}
INSTANTIATE_TEST_SUITE_P(IsCombo, DataV2ActivityReading, ::testing::ValuesIn(is_combo_cases()),
                         case_name);

// The side and the kind keep any text; only a string is accepted.
std::vector<Case> enumeration_cases() {
  // Lower case, empty and unknown texts come back exactly as given, so a new kind from the service
  // does not make a row unreadable. Null is refused, which keeps it apart from the empty text.
  return {
      {"side_out", kSide, activity({{"side", R"("OUT")"}}), R"("OUT")"},
      {"side_empty", kSide, activity({{"side", R"("")"}}), R"("")"},
      {"side_lower_case_kept", kSide, activity({{"side", R"("buy")"}}), R"("buy")"},
      {"side_null", kSide, activity({{"side", "null"}}),
       "error: invalid type: null, expected a string at line 1 column 12"},
      {"type_tip", kType, activity({{"type", R"("TIP")"}}), R"("TIP")"},
      {"type_empty_kept", kType, activity({{"type", R"("")"}}), R"("")"},
      {"type_unknown_kept", kType, activity({{"type", R"("NEW_KIND")"}}), R"("NEW_KIND")"},
      {"type_null", kType, activity({{"type", "null"}}),
       "error: invalid type: null, expected a string at line 1 column 12"},
      {"type_number", kType, activity({{"type", "3"}}),
       "error: invalid type: integer `3`, expected a string at line 1 column 9"},
  };
}
INSTANTIATE_TEST_SUITE_P(Enumerations, DataV2ActivityReading,
                         ::testing::ValuesIn(enumeration_cases()), case_name);

std::vector<Case> number_cases() {
  // outcome_index takes 0 to 4294967295 (2^32 - 1) and timestamp the signed 64-bit range. An
  // integer outside the range is an invalid value; a number with a point or an exponent is an
  // invalid type, even 1e0, which equals 1. The text -0 counts as floating point as well, since no
  // integer can hold a negative zero.
  return {
      {"usdc_size_integer", kUsdcSize, activity({{"usdc_size", "3"}}), "3.0"},
      {"usdc_size_text", kUsdcSize, activity({{"usdc_size", R"("3")"}}),
       "error: invalid type: string \"3\", expected f64 at line 1 column 16"},
      {"outcome_index_largest", kOutcomeIndex, activity({{"outcome_index", "4294967295"}}),
       "4294967295"},
      {"outcome_index_above", kOutcomeIndex, activity({{"outcome_index", "4294967296"}}),
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {"outcome_index_negative", kOutcomeIndex, activity({{"outcome_index", "-1"}}),
       "error: invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {"outcome_index_exponent", kOutcomeIndex, activity({{"outcome_index", "1e0"}}),
       "error: invalid type: floating point `1.0`, expected u32 at line 1 column 20"},
      {"outcome_index_text", kOutcomeIndex, activity({{"outcome_index", R"("1")"}}),
       "error: invalid type: string \"1\", expected u32 at line 1 column 20"},
      {"timestamp_smallest", kTimestamp, activity({{"timestamp", "-9223372036854775808"}}),
       "-9223372036854775808"},
      {"timestamp_above", kTimestamp, activity({{"timestamp", "9223372036854775808"}}),
       "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 32"},
      {"timestamp_fraction", kTimestamp, activity({{"timestamp", "1.5"}}),
       "error: invalid type: floating point `1.5`, expected i64 at line 1 column 16"},
      {"timestamp_negative_zero", kTimestamp, activity({{"timestamp", "-0"}}),
       "error: invalid type: floating point `-0.0`, expected i64 at line 1 column 15"},
  };
}
INSTANTIATE_TEST_SUITE_P(Numbers, DataV2ActivityReading, ::testing::ValuesIn(number_cases()),
                         case_name);

TEST(DataV2ActivityReader, FieldsHoldTheReadValues) {
  const std::string body =
      activity({{"side", R"("")"}, {"type", R"("MAKER_REBATE")"}, {"is_combo", "false"}});
  json::Reader r(body);
  auto a = read_v2_activity(r);
  // Ends the test on an error, because the dereferences below are undefined for a result without a
  // value. The message is evaluated only on failure, when there is an error to ask for.
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->is_combo, std::optional<bool>(false));
  // The empty text has a name of its own for a side, so it is matched and not merely kept.
  EXPECT_EQ(a->side.named(), ActivitySideName::EMPTY);
  EXPECT_EQ(a->type.named(), V2ActivityTypeName::MAKER_REBATE);
  EXPECT_EQ(a->usdc_size, 6.0);
  EXPECT_EQ(a->outcome_index, 1u);
  EXPECT_EQ(a->token_id, "77");

  const std::string odd = activity({{"type", R"("tip")"}}, {"is_combo"});
  json::Reader r2(odd);
  auto b = read_v2_activity(r2);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_FALSE(b->is_combo.has_value());
  // Lower-case tip matches no name, so the value holds the text itself and is asked for it instead
  // of for a name.
  EXPECT_TRUE(b->type.is_kept());
  EXPECT_EQ(b->type.text(), "tip");
  // Nothing was given for side in this body, so this is the table's IN.
  EXPECT_EQ(b->side.named(), ActivitySideName::IN);
}

}  // namespace
}  // namespace veltrane::data::v2
