// The second-generation trade row and the reading rules every
// second-generation record follows. Each case reads one answer and shows
// the compact JSON of what the writer makes of it (or one member of it), or
// the error with its position; every case runs both through the named
// reader (read_v2_trade / read_v2_trade_list, then written) and through the
// one-pass reading into the value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <expected>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "data/v2/records/trade.hpp"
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

// Named arrays with static storage, since run takes the key as a template argument and a literal
// is not allowed in that place.
constexpr char kSideKey[] = "side";
constexpr char kPriceKey[] = "price";
constexpr char kTimestampKey[] = "timestamp";
constexpr char kOutcomeIndexKey[] = "outcome_index";
constexpr char kBioKey[] = "bio";

// The first two runs show the whole record or list. Those with a key show one member, which keeps
// the expected text short where a case is about a single value; an error is reported in full
// either way.
constexpr Run kOne = run<read_v2_trade>;
constexpr Run kList = run<read_v2_trade_list>;
constexpr Run kSide = run<read_v2_trade, kSideKey>;
constexpr Run kPrice = run<read_v2_trade, kPriceKey>;
constexpr Run kTimestamp = run<read_v2_trade, kTimestampKey>;
constexpr Run kOutcomeIndex = run<read_v2_trade, kOutcomeIndexKey>;
constexpr Run kBio = run<read_v2_trade, kBioKey>;

// Every member of a trade, in declaration order.
constexpr Member kTrade[] = {
    {"bio", R"("b")"},
    {"condition_id", R"("0xc")"},
    {"event_slug", R"("e")"},
    {"icon", R"("i.png")"},
    {"name", R"("n")"},
    {"outcome", R"("Yes")"},
    {"outcome_index", "1"},
    {"price", "0.5"},
    {"profile_image", R"("pi")"},
    {"profile_image_optimized", R"("po")"},
    {"proxy_wallet", R"("0xw")"},
    {"pseudonym", R"("p")"},
    {"side", R"("BUY")"},
    {"size", "12"},
    {"slug", R"("s")"},
    {"timestamp", "1700000000"},
    {"title", R"("T")"},
    {"token_id", R"("77")"},
    {"transaction_hash", R"("0xh")"},
};

// Differs from the input values in one place: size is sent as 12 and written as 12.0, because it
// is held as a floating-point number. Undeclared members leave no trace here.
const std::string kWritten =
    R"({"bio":"b","condition_id":"0xc","event_slug":"e","icon":"i.png","name":"n",)"
    R"("outcome":"Yes","outcome_index":1,"price":0.5,"profile_image":"pi",)"
    R"("profile_image_optimized":"po","proxy_wallet":"0xw","pseudonym":"p","side":"BUY",)"
    R"("size":12.0,"slug":"s","timestamp":1700000000,"title":"T","token_id":"77",)"
    R"("transaction_hash":"0xh"})";

// The members in first are put at the front of the object and take the place of those with the
// same key in kTrade; the ones in dropped are left out. A key given twice in first appears twice.
// Putting the tested member in front keeps its column small: with bio set to null, the value ends
// at column 11. Without arguments the text is 320 bytes long.
std::string trade(std::initializer_list<Member> first = {},
                  std::initializer_list<std::string_view> dropped = {}) {
  return object_text(kTrade, first, dropped);
}

// Builds a body that only a reader going by key, and not by position, can take.
std::string reversed_trade_with_extras() {
  std::vector<Member> members(std::rbegin(kTrade), std::rend(kTrade));
  // Placed after the first three members, so known members follow it. The nested value shows that
  // skipping finds the right end and the reading goes on behind it.
  members.insert(members.begin() + 3, {"usdc_size", R"({"a":[1,{"b":null}]})"});
  // The second undeclared member comes last, directly before the closing brace.
  members.push_back({"is_combo", "[true,[false]]"});
  return object_text(members);
}

// The array form of the first `count` values, or of all with one replaced.
std::string trade_array(std::size_t count) { return array_text(kTrade, count); }
// The position counts from 0 in the order of kTrade, so 12 is side. The key stays as it is, for
// only the values appear in the array form.
std::string trade_array_with(std::size_t position, std::string_view value) {
  std::vector<Member> members(std::begin(kTrade), std::end(kTrade));
  members[position].value = value;
  return array_text(members, members.size());
}

// Shared by the Object, ArrayForm, Numbers, Side and List suites below; each of their cases goes
// through both tests that follow.
class DataV2TradeReading : public ::testing::TestWithParam<Case> {};

// Passing false takes the way over the record: read first, then written. The body is printed on
// failure because the expected text alone does not show what was sent.
TEST_P(DataV2TradeReading, ByTheNamedReader) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body, false), c.expected) << "body: " << c.body;
}

// Passing true takes the one-pass way, with the same expected text, so a difference in value,
// order, message or column between the two ways fails one of the tests.
TEST_P(DataV2TradeReading, InOnePass) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body, true), c.expected) << "body: " << c.body;
}

// Holds the rules for a record sent as an object: keys match exactly and by their decoded text, a
// declared key may appear once, an undeclared one as often as it likes, and the first missing
// member in declaration order is reported at the closing brace. With title and bio both gone, that
// is bio.
std::vector<Case> object_cases() {
  // Columns follow from the 320 bytes of the full trade: without side, 13 bytes fall away and the
  // brace is at 307. A wrong scalar is reported at its last byte, but a list or object before it
  // is opened, so [1] for title gives column 9, the colon. Broken syntax in skipped values is
  // worded differently: a trailing comma in a skipped array is "expected value", not "trailing
  // comma".
  return {
      {"every_member", kOne, trade(), kWritten},
      {"reverse_order_and_undeclared_members", kOne, reversed_trade_with_extras(), kWritten},
      {"whitespace_around", kOne, " \t\r\n" + trade() + "\n ", kWritten},
      {"empty_object", kOne, "{}", "error: missing field `bio` at line 1 column 2"},
      {"missing_title_and_bio", kOne, trade({}, {"title", "bio"}),
       "error: missing field `bio` at line 1 column 298"},
      {"missing_side", kOne, trade({}, {"side"}),
       "error: missing field `side` at line 1 column 307"},
      {"prefix_of_a_key_is_undeclared", kOne,
       trade({{"profile_image_op", R"("po")"}}, {"profile_image_optimized"}),
       "error: missing field `profile_image_optimized` at line 1 column 313"},
      {"key_in_other_case_is_undeclared", kOne, trade({{"Bio", R"("b")"}}, {"bio"}),
       "error: missing field `bio` at line 1 column 320"},
      {"escaped_key_names_the_field", kBio, trade({{"bi\\u006f", R"("x")"}}, {"bio"}),
       R"("x")"},
      {"undeclared_key_several_times", kOne, trade({{"x", "1"}, {"x", "[]"}, {"x", "{}"}}),
       kWritten},
      {"duplicate_with_equal_values", kOne, trade({{"bio", R"("b")"}, {"bio", R"("b")"}}),
       "error: duplicate field `bio` at line 1 column 16"},
      // The repeated key fails before its value is looked at.
      {"duplicate_with_malformed_value", kOne, R"({"bio":"b","bio":nul)",
       "error: duplicate field `bio` at line 1 column 16"},
      {"empty_text", kBio, trade({{"bio", R"("")"}}), R"("")"},
      {"escaped_text", kBio, trade({{"bio", R"("a\"b\u00e9\n\ud83d\ude00")"}}),
       R"("a\"bé\n😀")"},
      {"first_member_integer_for_text", kOne, R"({"bio":5})",
       "error: invalid type: integer `5`, expected a string at line 1 column 8"},
      {"text_null", kOne, trade({{"bio", "null"}}),
       "error: invalid type: null, expected a string at line 1 column 11"},
      {"text_true", kOne, trade({{"title", "true"}}),
       "error: invalid type: boolean `true`, expected a string at line 1 column 13"},
      {"text_array", kOne, trade({{"title", "[1]"}}),
       "error: invalid type: sequence, expected a string at line 1 column 9"},
      {"text_object", kOne, trade({{"title", "{}"}}),
       "error: invalid type: map, expected a string at line 1 column 9"},
      {"text_misspelt_literal", kOne, trade({{"title", "nulL"}}),
       "error: expected ident at line 1 column 13"},
      {"text_byte_that_starts_no_value", kOne, trade({{"title", "+1"}}),
       "error: expected value at line 1 column 10"},
      {"record_string", kOne, R"("x")",
       "error: invalid type: string \"x\", expected struct Trade at line 1 column 3"},
      {"record_number", kOne, "7",
       "error: invalid type: integer `7`, expected struct Trade at line 1 column 1"},
      {"record_null", kOne, "null",
       "error: invalid type: null, expected struct Trade at line 1 column 4"},
      {"record_byte_that_starts_no_value", kOne, "}", "error: expected value at line 1 column 1"},
      {"empty_answer", kOne, "", "error: EOF while parsing a value at line 1 column 0"},
      {"trailing_comma_in_object", kOne, R"({"bio":"b",})",
       "error: trailing comma at line 1 column 12"},
      {"no_comma_between_members", kOne, R"({"bio":"b" "icon":"i"})",
       "error: expected `,` or `}` at line 1 column 12"},
      {"missing_colon", kOne, R"({"bio" "b"})", "error: expected `:` at line 1 column 8"},
      {"cut_off_before_colon", kOne, R"({"bio")",
       "error: EOF while parsing an object at line 1 column 6"},
      {"cut_off_after_comma", kOne, R"({"bio":"b",)",
       "error: EOF while parsing a value at line 1 column 11"},
      {"cut_off_in_string", kOne, R"({"bio":"b)",
       "error: EOF while parsing a string at line 1 column 9"},
      {"raw_tab_in_string", kOne, "{\"bio\":\"a\tb\"}",
       "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 10"},
      {"form_feed_before_key", kOne, "{\f\"bio\":\"b\"}",
       "error: key must be a string at line 1 column 2"},
      {"bad_escape", kOne, R"({"bio":"\x"})", "error: invalid escape at line 1 column 10"},
      {"lone_trailing_surrogate", kOne, R"({"bio":"\udc00"})",
       "error: lone leading surrogate in hex escape at line 1 column 14"},
      {"leading_surrogate_alone", kOne, R"({"bio":"\ud83dx"})",
       "error: unexpected end of hex escape at line 1 column 15"},
      {"skipped_array_trailing_comma", kOne, R"({"x":[1,]})",
       "error: expected value at line 1 column 9"},
      {"skipped_object_trailing_comma", kOne, R"({"x":{"a":1,}})",
       "error: key must be a string at line 1 column 13"},
      {"skipped_number_cut_off", kOne, R"({"x":1.)", "error: invalid number at line 1 column 7"},
      {"something_after_the_record", kOne, trade() + " x",
       "error: trailing characters at line 1 column 322"},
  };
}
// The prefix Object is part of the test names and keeps names such as cut_off, empty or null from
// clashing between the suites of this fixture.
INSTANTIATE_TEST_SUITE_P(Object, DataV2TradeReading, ::testing::ValuesIn(object_cases()),
                         case_name);

// The array form has no keys, so the number and order of values are the whole contract. Nineteen
// are needed; fewer is a wrong length, while a surplus value is reported as trailing characters.
std::vector<Case> array_form_cases() {
  // The complete array is 98 bytes long. Two cases copy it and insert text just before the closing
  // bracket, leaving this one unchanged.
  const std::string full = trade_array(19);
  // With eighteen values the closing bracket is at column 92. With ",0" inserted, the comma takes
  // column 98 and the surplus 0 is found at 99; with "," alone it is the bracket behind the comma
  // that stands at 99.
  return {
      {"nineteen_values", kOne, full, kWritten},
      {"empty", kOne, "[]",
       "error: invalid length 0, expected struct Trade with 19 elements at line 1 column 2"},
      {"eighteen_values", kOne, trade_array(18),
       "error: invalid length 18, expected struct Trade with 19 elements at line 1 column 92"},
      {"twenty_values", kOne, std::string(full).insert(full.size() - 1, ",0"),
       "error: trailing characters at line 1 column 99"},
      {"trailing_comma_after_the_last", kOne, std::string(full).insert(full.size() - 1, ","),
       "error: trailing comma at line 1 column 99"},
      {"value_of_the_wrong_kind", kOne, trade_array_with(12, "null"),
       "error: invalid type: null, expected a string at line 1 column 63"},
      {"no_comma_between_values", kOne, R"(["b" "c"])",
       "error: expected `,` or `]` at line 1 column 6"},
      {"cut_off", kOne, R"(["b",)", "error: EOF while parsing a value at line 1 column 5"},
      {"cut_off_between_values", kOne, R"(["b")",
       "error: EOF while parsing a list at line 1 column 4"},
  };
}
INSTANTIATE_TEST_SUITE_P(ArrayForm, DataV2TradeReading, ::testing::ValuesIn(array_form_cases()),
                         case_name);

// Integers take only integers of their range; a float or a string of digits
// is the wrong kind, an integer outside the range the wrong value.
std::vector<Case> number_cases() {
  // 4294967296 is one above the u32 maximum: an integer, but an invalid value. 9223372036854775808
  // is likewise one above i64. 18446744073709551616 no longer fits 64 bits at all, is taken as a
  // float and so becomes the wrong kind, as does -0. The price accepts integers and writes them as
  // floats, 1 as 1.0; 1e-400 sinks to 0.0, whereas 1e400 is an error.
  return {
      {"outcome_index_largest", kOutcomeIndex, trade({{"outcome_index", "4294967295"}}),
       "4294967295"},
      {"outcome_index_above", kOutcomeIndex, trade({{"outcome_index", "4294967296"}}),
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {"outcome_index_negative", kOutcomeIndex, trade({{"outcome_index", "-1"}}),
       "error: invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {"outcome_index_fraction", kOutcomeIndex, trade({{"outcome_index", "1.0"}}),
       "error: invalid type: floating point `1.0`, expected u32 at line 1 column 20"},
      {"outcome_index_exponent", kOutcomeIndex, trade({{"outcome_index", "1e0"}}),
       "error: invalid type: floating point `1.0`, expected u32 at line 1 column 20"},
      {"outcome_index_text", kOutcomeIndex, trade({{"outcome_index", R"("1")"}}),
       "error: invalid type: string \"1\", expected u32 at line 1 column 20"},
      {"timestamp_smallest", kTimestamp, trade({{"timestamp", "-9223372036854775808"}}),
       "-9223372036854775808"},
      {"timestamp_above", kTimestamp, trade({{"timestamp", "9223372036854775808"}}),
       "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 32"},
      {"timestamp_fraction", kTimestamp, trade({{"timestamp", "1.5"}}),
       "error: invalid type: floating point `1.5`, expected i64 at line 1 column 16"},
      {"timestamp_negative_zero", kTimestamp, trade({{"timestamp", "-0"}}),
       "error: invalid type: floating point `-0.0`, expected i64 at line 1 column 15"},
      {"timestamp_beyond_both_ranges", kTimestamp,
       trade({{"timestamp", "18446744073709551616"}}),
       "error: invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 "
       "column 33"},
      {"price_integer", kPrice, trade({{"price", "1"}}), "1.0"},
      {"price_negative_integer", kPrice, trade({{"price", "-2"}}), "-2.0"},
      {"price_too_small_is_zero", kPrice, trade({{"price", "1e-400"}}), "0.0"},
      {"price_too_large", kPrice, trade({{"price", "1e400"}}),
       "error: number out of range at line 1 column 14"},
      {"price_text", kPrice, trade({{"price", R"("0.5")"}}),
       "error: invalid type: string \"0.5\", expected f64 at line 1 column 14"},
      {"price_null", kPrice, trade({{"price", "null"}}),
       "error: invalid type: null, expected f64 at line 1 column 13"},
      {"price_plus_sign", kPrice, trade({{"price", "+1"}}),
       "error: expected value at line 1 column 10"},
      {"price_malformed", kPrice, trade({{"price", "01"}}),
       "error: invalid number at line 1 column 11"},
      {"price_cut_off", kPrice, R"({"price":1.)",
       "error: EOF while parsing a value at line 1 column 11"},
  };
}
INSTANTIATE_TEST_SUITE_P(Numbers, DataV2TradeReading, ::testing::ValuesIn(number_cases()),
                         case_name);

// The side: any string, kept as sent when it names no side; never another kind.
std::vector<Case> side_cases() {
  return {
      {"sell", kSide, trade({{"side", R"("SELL")"}}), R"("SELL")"},
      {"lower_case_kept", kSide, trade({{"side", R"("buy")"}}), R"("buy")"},
      {"empty_kept", kSide, trade({{"side", R"("")"}}), R"("")"},
      {"escaped_letter", kSide, trade({{"side", R"("\u0042UY")"}}), R"("BUY")"},
      {"null", kSide, trade({{"side", "null"}}),
       "error: invalid type: null, expected a string at line 1 column 12"},
      {"number", kSide, trade({{"side", "1"}}),
       "error: invalid type: integer `1`, expected a string at line 1 column 9"},
      {"name_as_an_object", kSide, trade({{"side", R"({"SELL":null})"}}),
       "error: invalid type: map, expected a string at line 1 column 8"},
  };
}
INSTANTIATE_TEST_SUITE_P(Side, DataV2TradeReading, ::testing::ValuesIn(side_cases()), case_name);

// A list is an array of records in either form, read in order; the first failing record fails the
// whole list.
std::vector<Case> list_cases() {
  const std::string one = trade();
  // side and size are moved to the front of this record, yet the expected text below has them in
  // their usual places, since the writer keeps its own order.
  const std::string other = trade({{"side", R"("sell")"}, {"size", "1.25"}});
  // Derived from kWritten by two replacements instead of being written out, so it follows changes
  // to the sample trade. Both searched texts must occur in kWritten: otherwise find gives npos and
  // replace throws.
  std::string other_written = kWritten;
  other_written.replace(other_written.find(R"("BUY")"), 5, R"("sell")");
  other_written.replace(other_written.find("12.0"), 4, "1.25");
  // Columns run on through the list: an opening bracket, two trades of 320 bytes with a comma
  // after each, and {} end at 1 + 321 + 321 + 2 = 645. When an object is sent in place of the
  // list, the column is 0, because nothing has been consumed yet.
  return {
      {"empty", kList, "[]", "[]"},
      {"records_in_order", kList, "[" + one + ",\n" + other + "]",
       "[" + kWritten + "," + other_written + "]"},
      {"object_and_array_forms", kList, "[" + one + "," + trade_array(19) + "]",
       "[" + kWritten + "," + kWritten + "]"},
      {"third_element_fails", kList, "[" + one + "," + one + ",{}]",
       "error: missing field `bio` at line 1 column 645"},
      {"null", kList, "null", "error: invalid type: null, expected a sequence at line 1 column 4"},
      {"object", kList, one, "error: invalid type: map, expected a sequence at line 1 column 0"},
      {"trailing_comma", kList, "[" + one + ",]", "error: trailing comma at line 1 column 323"},
      {"cut_off", kList, "[" + one, "error: EOF while parsing a list at line 1 column 321"},
  };
}
INSTANTIATE_TEST_SUITE_P(List, DataV2TradeReading, ::testing::ValuesIn(list_cases()), case_name);

TEST(DataV2TradeReader, StopsJustAfterTheRecord) {
  // The text behind the record would be an error for a complete answer. Here the reader is called
  // directly, and what follows the record is left to the caller.
  const std::string body = "  " + trade() + " ,rest";
  json::Reader r(body);
  auto t = read_v2_trade(r);
  ASSERT_TRUE(t) << t.error().text();
  // The two leading spaces are consumed, the one behind the record is not. A list reader depends
  // on such an exact stop to find the comma or bracket that comes next.
  EXPECT_EQ(r.offset(), 2 + trade().size());
}

TEST(DataV2TradeReader, FieldsHoldTheReadValues) {
  // Three members get values unlike the sample: a side that matches no name because of its case, a
  // negative timestamp and an empty bio.
  const std::string body = trade({{"side", R"("sell")"}, {"timestamp", "-5"}, {"bio", R"("")"}});
  json::Reader r(body);
  auto t = read_v2_trade(r);
  // Ends the test on a failed reading, since the lines below dereference the result.
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->bio, "");
  EXPECT_EQ(t->condition_id, "0xc");
  EXPECT_EQ(t->outcome_index, 1u);
  EXPECT_EQ(t->price, 0.5);
  EXPECT_EQ(t->profile_image, "pi");
  EXPECT_EQ(t->profile_image_optimized, "po");
  // A side is either one of the known names or a kept text. "sell" in lower case is the second
  // kind, and its spelling must survive.
  EXPECT_TRUE(t->side.is_kept());
  EXPECT_EQ(t->side.text(), "sell");
  EXPECT_EQ(t->size, 12.0);
  EXPECT_EQ(t->timestamp, -5);
  EXPECT_EQ(t->token_id, "77");
  EXPECT_EQ(t->transaction_hash, "0xh");

  // The counterpart with the exact name, which must come back as the enumerator and not merely as
  // text.
  const std::string sell_body = trade({{"side", R"("SELL")"}});
  json::Reader sell(sell_body);
  auto named = read_v2_trade(sell);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->side.named(), TradeSideName::SELL);
}

// Records and texts are copies: they outlive the answer text.
TEST(DataV2TradeReader, RecordsOutliveTheAnswer) {
  // Declared outside the inner block so that it is still there when the body and the reader are
  // gone.
  std::vector<Trade> kept;
  {
    // The bio holds an escape and has to be decoded, while the side and the title can be taken
    // from the body as they stand. Both kinds of text need checking, as the second is the one that
    // could be left pointing into the body.
    std::string body = "[" + trade({{"bio", R"("escaped\u0021")"}, {"side", R"("odd")"}}) + "]";
    json::Reader r(body);
    auto list = read_v2_trade_list(r);
    ASSERT_TRUE(list);
    // Moving hands over the records without copying their texts, so a text that merely refers to
    // the body would still do so afterwards.
    kept = std::move(*list);
    // Overwriting the body before it is freed makes a leftover reference show up as a row of z,
    // instead of relying on what freed memory happens to contain.
    std::fill(body.begin(), body.end(), 'z');
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].bio, "escaped!");
  EXPECT_EQ(kept[0].side.text(), "odd");
  EXPECT_EQ(kept[0].title, "T");
}

// The reader's levels taken by hand stand for the values around the record.
template <auto ReadFn>
std::string read_with_levels_taken(int taken, const std::string& body) {
  // A fresh reader for each call, so levels taken in one check do not count in the next.
  json::Reader r(body);
  // The levels are never given back, as real enclosing values would still be open while the record
  // is read. If they run out here, the distinct text tells a wrong count in the test from a
  // refusal by the reader under test.
  for (int i = 0; i < taken; ++i)
    if (!r.enter()) return "no level left to take";
  auto read = ReadFn(r);
  return read ? "read" : "error: " + read.error().text();
}

// 128 levels per answer, the last one never given: a record takes one, a
// list one more.
TEST(DataV2TradeNesting, RecordAndListTakeOneLevelEach) {
  // 126 levels taken and one for the record make 127, the most that can be used.
  EXPECT_EQ(read_with_levels_taken<read_v2_trade>(126, trade()), "read");
  // With 127 taken, the record is refused at its opening brace, before a member is read. The next
  // check expects the same of the array form.
  EXPECT_EQ(read_with_levels_taken<read_v2_trade>(127, trade()),
            "error: recursion limit exceeded at line 1 column 1");
  EXPECT_EQ(read_with_levels_taken<read_v2_trade>(127, trade_array(19)),
            "error: recursion limit exceeded at line 1 column 1");
  const std::string list = "[" + trade() + "]";
  // The list and the record inside it need two levels, so 125 is the most that can be taken
  // beforehand.
  EXPECT_EQ(read_with_levels_taken<read_v2_trade_list>(125, list), "read");
  // The list still gets the last level and the record does not, hence column 2, the brace of the
  // record, and not column 1.
  EXPECT_EQ(read_with_levels_taken<read_v2_trade_list>(126, list),
            "error: recursion limit exceeded at line 1 column 2");
}

// The allowance is given back after each record.
TEST(DataV2TradeNesting, LevelsComeBackAfterEachRecord) {
  // With 125 levels taken and one used by the list, a single level is left for the records. If a
  // record kept its level, the second of the 300 would already fail.
  std::string many = "[";
  for (int i = 0; i < 300; ++i) many += (i ? "," : "") + trade();
  many += "]";
  EXPECT_EQ(read_with_levels_taken<read_v2_trade_list>(125, many), "read");
}

TEST(DataV2TradeNesting, SkippedValueOfAnyDepthIsPassedOver) {
  // 5000 nested arrays are far more than the 128 levels, so the body can be read only if skipping
  // an undeclared value does not draw on that allowance.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // Tried both as the direct value of an undeclared key and inside an object under another one, so
  // skipping starts once from an array and once from an object.
  const std::string body = trade({{"other", deep}, {"more", "{\"a\":" + deep + "}"}});
  // Runs both ways by hand, as this test is not part of the parameterised suites. The result must
  // equal the plain trade, with nothing left of the skipped values.
  for (bool one_pass : {false, true}) EXPECT_EQ(kOne(body, one_pass), kWritten);
}

}  // namespace
}  // namespace veltrane::data::v2
