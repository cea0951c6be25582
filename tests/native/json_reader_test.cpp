// The record reader: forms, presence, messages and their positions.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "json/writer.hpp"
#include "json_test_records.hpp"

namespace veltrane::json::test {
namespace {

// Pins down which JSON texts the record reader accepts, what values it gives, and the exact
// message, line and column it reports for the rest. The tables hold rows of input and expected
// outcome, and each row runs through two tests: one reads the text into a record, the other
// straight into the written value, and both must give the same text. A row picks its record type
// by the reading function it carries, which the second test maps to its one-pass partner. The
// plain tests further down check decoded values, nesting limits, repair of broken UTF-8, and that
// list reading does not depend on shapes or whitespace.
struct Case {
  const char* name;
  // A plain function pointer lets rows over different record types share one parameter type. Its
  // address also identifies the record, because one_pass_of compares it with the outcome
  // instantiations; a lambda or wrapper put here would read the text but find no one-pass partner.
  std::string (*read)(std::string_view);
  std::string input;
  std::string expected;  // "ok" or the error text
};

// GoogleTest uses this operator when it prints a parameter, so a failing row shows its name
// instead of a dump of the struct's bytes. It has to stand in the same namespace as Case to be
// found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

// Holds no state of its own and just carries the row. Both parameterised tests hang on this
// fixture, so a row added to one of the tables is run by both without further work.
class ReadCase : public ::testing::TestWithParam<Case> {};

// Compares the complete text, so a row fails when the wording, the line or the column changes, not
// just when success turns into failure.
TEST_P(ReadCase, GivesExpectedOutcome) {
  const Case& c = GetParam();
  EXPECT_EQ(c.read(c.input), c.expected) << "input: " << c.input;
}

// The same reading straight into the written value (what the clients do):
// "ok" when it gives the value that writing the record gives, else the same
// error text as reading the record; anything else names the difference.
template <class T>
std::string one_pass_outcome(std::string_view text) {
  // Both readings start afresh from the same text, so neither can lean on what the other has
  // parsed. The record side serves as the reference for the one-pass side.
  auto record = from_text<T>(text);
  auto value = value_from_text<T>(text);
  // Success on both sides is not enough: the record is written with to_value and compared with the
  // value built directly. A difference returns both in compact form, which can never equal a row's
  // "ok" and so shows up in the failure output.
  if (record && value)
    return to_value(*record) == *value ? "ok"
                                       : "one pass wrote " + to_compact(*value) + ", the record " +
                                             to_compact(to_value(*record));
  // When both refuse the text, the errors must match in wording and position. The shared text is
  // returned, so the caller can compare it with the same expected string as for the record.
  if (!record && !value)
    return value.error().text() == record.error().text() ? record.error().text()
                                                  : "one pass failed with " + value.error().text();
  // Reached when exactly one of the two readings succeeded. The returned text says which side went
  // wrong, and adds the one-pass error where there is one.
  return record ? "one pass failed with " + value.error().text() : "one pass read a value";
}

using ReadFn = std::string (*)(std::string_view);

// Turns the record-reading function of a row into the one-pass function for the same record type.
// It works because each instantiation of a function template has one address. A new record type
// used in a table needs its own line here; otherwise the lookup ends in nullptr and the second
// test fails for its rows.
ReadFn one_pass_of(ReadFn read) {
  if (read == &outcome<FeeRate>) return &one_pass_outcome<FeeRate>;
  if (read == &outcome<NegRisk>) return &one_pass_outcome<NegRisk>;
  if (read == &outcome<TickSize>) return &one_pass_outcome<TickSize>;
  if (read == &outcome<Spread>) return &one_pass_outcome<Spread>;
  if (read == &outcome<OrderBook>) return &one_pass_outcome<OrderBook>;
  if (read == &outcome<Comment>) return &one_pass_outcome<Comment>;
  if (read == &outcome<Numbers>) return &one_pass_outcome<Numbers>;
  if (read == &outcome<Listing>) return &one_pass_outcome<Listing>;
  if (read == &outcome<EofNumbers>) return &one_pass_outcome<EofNumbers>;
  return nullptr;
}

// Runs the same rows as the test above through the one-pass reader and holds it to the same
// expected text. Because one_pass_outcome also compares against the record reading, a row passes
// here when the two routes agree with each other and with the table.
TEST_P(ReadCase, ReadingStraightIntoTheValueAgrees) {
  const Case& c = GetParam();
  const ReadFn one_pass = one_pass_of(c.read);
  // Must be an ASSERT and not an EXPECT: the next statement calls through the pointer, and a
  // record type without a partner would otherwise crash the whole run instead of failing one test.
  ASSERT_NE(one_pass, nullptr) << "no one-pass reader for this case's record";
  EXPECT_EQ(one_pass(c.input), c.expected) << "input: " << c.input;
}

const std::string kU32 = "u32";

// Whole-answer rules, on the one-field records.
INSTANTIATE_TEST_SUITE_P(
    Answer, ReadCase,
    ::testing::Values(
        Case{"fee_zero", outcome<FeeRate>, R"({"base_fee": 0})", "ok"},
        Case{"fee_max", outcome<FeeRate>, R"({"base_fee":4294967295})", "ok"},
        Case{"fee_too_big", outcome<FeeRate>, R"({"base_fee":4294967296})",
             "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
        Case{"fee_float", outcome<FeeRate>, R"({"base_fee":30.0})",
             "invalid type: floating point `30.0`, expected u32 at line 1 column 16"},
        Case{"fee_string", outcome<FeeRate>, R"({"base_fee":"7"})",
             "invalid type: string \"7\", expected u32 at line 1 column 15"},
        Case{"fee_negative", outcome<FeeRate>, R"({"base_fee":-1})",
             "invalid value: integer `-1`, expected u32 at line 1 column 14"},
        Case{"fee_array_form", outcome<FeeRate>, "[7]", "ok"},
        Case{"fee_empty_array", outcome<FeeRate>, "[]",
             "invalid length 0, expected struct FeeRateResponse with 1 element at line 1 column 2"},
        Case{"fee_array_too_long", outcome<FeeRate>, "[7,8]", "trailing characters at line 1 column 4"},
        Case{"fee_array_trailing_comma", outcome<FeeRate>, "[7, ]", "trailing comma at line 1 column 5"},
        Case{"fee_array_eof", outcome<FeeRate>, "[7", "EOF while parsing a list at line 1 column 2"},
        Case{"fee_empty_object", outcome<FeeRate>, "{}", "missing field `base_fee` at line 1 column 2"},
        Case{"fee_twice", outcome<FeeRate>, R"({"base_fee":1,"base_fee":1})",
             "duplicate field `base_fee` at line 1 column 24"},
        Case{"fee_other_members", outcome<FeeRate>,
             R"({"a":[{"b":[1,2.5e3,-0,"x\"y",null,true,false]}],"base_fee":7,"a":{}})", "ok"},
        Case{"fee_case_sensitive", outcome<FeeRate>, R"({"Base_fee":1})",
             "missing field `base_fee` at line 1 column 14"},
        Case{"fee_escaped_key", outcome<FeeRate>, R"({"base\u005ffee":1})", "ok"},
        Case{"null_body", outcome<FeeRate>, "null",
             "invalid type: null, expected struct FeeRateResponse at line 1 column 4"},
        Case{"string_body", outcome<FeeRate>, R"("x\ny")",
             "invalid type: string \"x\\ny\", expected struct FeeRateResponse at line 1 column 6"},
        Case{"number_body", outcome<FeeRate>, "5",
             "invalid type: integer `5`, expected struct FeeRateResponse at line 1 column 1"},
        Case{"bool_body", outcome<FeeRate>, " true",
             "invalid type: boolean `true`, expected struct FeeRateResponse at line 1 column 5"},
        Case{"empty_body", outcome<FeeRate>, "", "EOF while parsing a value at line 1 column 0"},
        Case{"blank_body", outcome<FeeRate>, " \n\t\r", "EOF while parsing a value at line 2 column 2"},
        Case{"html_body", outcome<FeeRate>, "<html>", "expected value at line 1 column 1"},
        Case{"whitespace_around", outcome<FeeRate>, " \r\n\t{\"base_fee\":1}\n \n", "ok"},
        Case{"trailing_letter", outcome<FeeRate>, "{\"base_fee\":1} x",
             "trailing characters at line 1 column 16"},
        Case{"trailing_after_newline", outcome<FeeRate>, "{\"base_fee\":1}\n\nx",
             "trailing characters at line 3 column 1"},
        Case{"form_feed_is_not_blank", outcome<FeeRate>, "{\f\"base_fee\":1}",
             "key must be a string at line 1 column 2"},
        Case{"object_trailing_comma", outcome<FeeRate>, R"({"base_fee":1,})",
             "trailing comma at line 1 column 15"},
        Case{"object_no_colon", outcome<FeeRate>, R"({"base_fee" 1})", "expected `:` at line 1 column 13"},
        Case{"object_bare_key", outcome<FeeRate>, "{base_fee:1}", "key must be a string at line 1 column 2"},
        Case{"object_first_comma", outcome<FeeRate>, "{,}", "key must be a string at line 1 column 2"},
        Case{"object_no_comma", outcome<FeeRate>, R"({"base_fee":1 "x":2})",
             "expected `,` or `}` at line 1 column 15"},
        Case{"object_eof_after_comma", outcome<FeeRate>, R"({"base_fee":1,)",
             "EOF while parsing a value at line 1 column 14"},
        Case{"object_eof_after_value", outcome<FeeRate>, R"({"base_fee":1)",
             "EOF while parsing an object at line 1 column 13"},
        Case{"object_eof_before_colon", outcome<FeeRate>, R"({"base_fee")",
             "EOF while parsing an object at line 1 column 11"},
        Case{"object_eof_before_value", outcome<FeeRate>, R"({"base_fee":)",
             "EOF while parsing a value at line 1 column 12"},
        Case{"object_eof_in_key", outcome<FeeRate>, R"({"ba)", "EOF while parsing a string at line 1 column 4"},
        Case{"multiline_position", outcome<FeeRate>, "{\n  \"base_fee\": x\n}",
             "expected value at line 2 column 15"},
        Case{"neg_risk_number", outcome<NegRisk>, R"({"neg_risk":1})",
             "invalid type: integer `1`, expected a boolean at line 1 column 13"},
        Case{"neg_risk_null", outcome<NegRisk>, R"({"neg_risk":null})",
             "invalid type: null, expected a boolean at line 1 column 16"},
        Case{"neg_risk_string", outcome<NegRisk>, R"({"neg_risk":"true"})",
             "invalid type: string \"true\", expected a boolean at line 1 column 18"},
        Case{"neg_risk_capital", outcome<NegRisk>, R"({"neg_risk":True})",
             "expected value at line 1 column 13"},
        Case{"neg_risk_misspelt", outcome<NegRisk>, R"({"neg_risk":nulL})",
             "expected ident at line 1 column 16"},
        Case{"neg_risk_cut", outcome<NegRisk>, R"({"neg_risk":nul)",
             "EOF while parsing a value at line 1 column 15"},
        Case{"neg_risk_array", outcome<NegRisk>, R"({"neg_risk":[true]})",
             "invalid type: sequence, expected a boolean at line 1 column 12"},
        Case{"neg_risk_object", outcome<NegRisk>, R"({"neg_risk": {}})",
             "invalid type: map, expected a boolean at line 1 column 13"},
        Case{"tick_null", outcome<TickSize>, R"({"minimum_tick_size": null})",
             "expected string or number for tick size at line 1 column 27"},
        Case{"tick_array", outcome<TickSize>, R"({"minimum_tick_size":[1]} )",
             "expected string or number for tick size at line 1 column 25"},
        Case{"tick_bool_in_array_form", outcome<TickSize>, "[true]",
             "expected string or number for tick size at line 1 column 6"},
        Case{"tick_string_body", outcome<TickSize>, R"("0.01")",
             "invalid type: string \"0.01\", expected struct TickSizeResponse at line 1 column 6"}),
    [](const auto& info) { return std::string(info.param.name); });

// Optional members, duplicates and the array form of a four-field record.
INSTANTIATE_TEST_SUITE_P(
    Spread, ReadCase,
    ::testing::Values(
        Case{"only_spread", outcome<Spread>, R"({"spread":"0.1"})", "ok"},
        Case{"missing_spread", outcome<Spread>, R"({"bid":"1","ask":"2"})",
             "missing field `spread` at line 1 column 21"},
        Case{"spread_null", outcome<Spread>, R"({"spread":null})",
             "invalid type: null, expected a string at line 1 column 14"},
        Case{"spread_number", outcome<Spread>, R"({"spread":0.52})",
             "invalid type: floating point `0.52`, expected a string at line 1 column 14"},
        Case{"optional_number", outcome<Spread>, R"({"spread":"1","bid":5})",
             "invalid type: integer `5`, expected a string at line 1 column 21"},
        Case{"duplicate_after_null", outcome<Spread>, R"({"bid":null,"bid":"1","spread":"x"})",
             "duplicate field `bid` at line 1 column 17"},
        Case{"duplicate_malformed_second", outcome<Spread>, R"({"spread":"1","spread":tru)",
             "duplicate field `spread` at line 1 column 22"},
        Case{"duplicate_blank_after_key", outcome<Spread>, R"({"spread":"1","spread"  :"2"})",
             "duplicate field `spread` at line 1 column 24"},
        Case{"array_form", outcome<Spread>, R"([null,"s",null,null])", "ok"},
        Case{"array_short", outcome<Spread>, R"(["a","b"])",
             "invalid length 2, expected struct SpreadResponse with 4 elements at line 1 column 9"},
        Case{"array_optional_needed", outcome<Spread>, R"([null,"s",null])",
             "invalid length 3, expected struct SpreadResponse with 4 elements at line 1 column 15"},
        Case{"array_long", outcome<Spread>, R"([null,"s",null,null, 1])",
             "trailing characters at line 1 column 22"},
        Case{"array_no_comma", outcome<Spread>, R"([null "s"])",
             "expected `,` or `]` at line 1 column 7"},
        Case{"array_eof_after_comma", outcome<Spread>, R"([null,)",
             "EOF while parsing a value at line 1 column 6"},
        // An element error wins over the closing check.
        Case{"element_error_first", outcome<Spread>, R"([null,5,null,null,1])",
             "invalid type: integer `5`, expected a string at line 1 column 7"}),
    [](const auto& info) { return std::string(info.param.name); });

// Lists, decimals and the order book's defaulted neg_risk.
const std::string kBook =
    R"({"market":"m","asset_id":"a","bids":[],"asks":[{"price":"0.50","size":"100","x":1}],)"
    R"("timestamp":"1","hash":"h"})";
// The tail shared by the messages for a decimal of the wrong type and for a string that is no
// decimal. The rows wrap their first piece in std::string because two character pointers cannot be
// joined with a plus sign.
const char* kDecimal = "a Decimal type representing a fixed-point number";

// The array rows show how the defaulted ninth field counts. With eight elements neg_risk takes its
// default and counts as filled, so the failure comes at the tenth field and reads "invalid length
// 9"; with nine real elements the message is the same and just the column of the closing bracket
// moves, from 33 to 38. Value errors point at the last byte of the offending value: in the row
// with "abc" the string covers columns 19 to 23, and 23 is reported.
INSTANTIATE_TEST_SUITE_P(
    Book, ReadCase,
    ::testing::Values(
        Case{"book", outcome<OrderBook>, kBook, "ok"},
        Case{"book_without_bids", outcome<OrderBook>,
             R"({"market":"m","asset_id":"a","asks":[],"timestamp":"1","hash":"h"})",
             "missing field `bids` at line 1 column 66"},
        Case{"book_bids_null", outcome<OrderBook>, R"({"bids":null})",
             "invalid type: null, expected a sequence at line 1 column 12"},
        Case{"book_bids_trailing_comma", outcome<OrderBook>, R"({"bids":[["1","2"],]})",
             "trailing comma at line 1 column 20"},
        Case{"level_number_price", outcome<OrderBook>, R"({"bids":[{"price":0.5,"size":"1"}]})",
             std::string("invalid type: floating point `0.5`, expected ") + kDecimal +
                 " at line 1 column 21"},
        Case{"level_bad_price", outcome<OrderBook>, R"({"bids":[{"price":"abc","size":"1"}]})",
             std::string("invalid value: string \"abc\", expected ") + kDecimal +
                 " at line 1 column 23"},
        Case{"level_short_array", outcome<OrderBook>, R"({"bids":[["1"]]})",
             "invalid length 1, expected struct OrderLevel with 2 elements at line 1 column 14"},
        Case{"level_missing_both", outcome<OrderBook>, R"({"bids":[{}]})",
             "missing field `price` at line 1 column 11"},
        Case{"level_null", outcome<OrderBook>, R"({"bids":[null]})",
             "invalid type: null, expected struct OrderLevel at line 1 column 13"},
        Case{"book_neg_risk_twice", outcome<OrderBook>, R"({"neg_risk":null,"neg_risk":true})",
             "duplicate field `neg_risk` at line 1 column 27"},
        Case{"book_array_8", outcome<OrderBook>, R"(["m","a",[],[],"t","h",null,null])",
             "invalid length 9, expected struct OrderBook with 10 elements at line 1 column 33"},
        Case{"book_array_9", outcome<OrderBook>, R"(["m","a",[],[],"t","h",null,null,true])",
             "invalid length 9, expected struct OrderBook with 10 elements at line 1 column 38"},
        Case{"book_array_10", outcome<OrderBook>, R"(["m","a",[],[],"t","h",null,null,true,null])",
             "ok"}),
    [](const auto& info) { return std::string(info.param.name); });

// The catalogue-style record: defaulted members, integers, floats, time.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, ReadCase,
    ::testing::Values(
        Case{"only_id", outcome<Comment>, R"({"id":"c1"})", "ok"},
        Case{"tags_null", outcome<Comment>, R"({"id":"c1","tags":null})",
             "invalid type: null, expected a sequence at line 1 column 22"},
        Case{"tags_map", outcome<Comment>, R"({"id":"c1","tags":{}})",
             "invalid type: map, expected a sequence at line 1 column 18"},
        Case{"missing_id_first", outcome<Comment>, R"({"body":"x"})", "missing field `id` at line 1 column 12"},
        Case{"array_7_defaults_then_fails", outcome<Comment>,
             R"(["c",null,null,null,null,null,null])",
             "invalid length 9, expected struct Comment with 12 elements at line 1 column 35"},
        Case{"array_10", outcome<Comment>, R"(["c",null,null,null,null,null,null,true,[],null])",
             "invalid length 11, expected struct Comment with 12 elements at line 1 column 48"},
        Case{"array_12", outcome<Comment>,
             R"(["c",null,null,null,null,null,null,true,["t"],7,[["r",null,null,null,null,null,null,false,[],null,[],null]],-3])",
             "ok"},
        Case{"array_13", outcome<Comment>,
             R"(["c",null,null,null,null,null,null,true,[],null,[],null,1])",
             "trailing characters at line 1 column 57"},
        Case{"i64_float", outcome<Comment>, R"({"id":"c","parentEntityID":12.0})",
             "invalid type: floating point `12.0`, expected i64 at line 1 column 31"},
        Case{"i64_too_big", outcome<Comment>, R"({"id":"c","parentEntityID":9223372036854775808})",
             "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 46"},
        Case{"i64_min", outcome<Comment>, R"({"id":"c","parentEntityID":-9223372036854775808})", "ok"},
        Case{"i64_string", outcome<Comment>, R"({"id":"c","parentEntityID":"42"})",
             "invalid type: string \"42\", expected i64 at line 1 column 31"},
        Case{"f64_string", outcome<Comment>, R"({"id":"c","volume":"3.5"})",
             "invalid type: string \"3.5\", expected f64 at line 1 column 24"},
        Case{"f64_out_of_range", outcome<Comment>, R"({"id":"c","volume":1e400})",
             "number out of range at line 1 column 24"},
        Case{"f64_negative_out_of_range", outcome<Comment>, R"({"id":"c","volume":-1.5e308})", "ok"},
        Case{"f64_beyond_max", outcome<Comment>, R"({"id":"c","volume":-17976931348623159e292})",
             "number out of range at line 1 column 41"},
        Case{"f64_huge_exponent", outcome<Comment>, R"({"id":"c","volume":1e9999999999})",
             "number out of range at line 1 column 31"},
        Case{"f64_huge_negative_exponent", outcome<Comment>, R"({"id":"c","volume":1e-9999999999})", "ok"},
        Case{"u64_negative", outcome<Comment>, R"({"id":"c","count":-1})",
             "invalid value: integer `-1`, expected u64 at line 1 column 20"},
        Case{"u64_float", outcome<Comment>, R"({"id":"c","count":1.5})",
             "invalid type: floating point `1.5`, expected u64 at line 1 column 21"},
        Case{"i32_too_big", outcome<Comment>, R"({"id":"c","rank":2147483648})",
             "invalid value: integer `2147483648`, expected i32 at line 1 column 27"},
        Case{"bool_default_given_null", outcome<Comment>, R"({"id":"c","active":null})",
             "invalid type: null, expected a boolean at line 1 column 23"},
        Case{"time_ok", outcome<Comment>, R"({"id":"c","createdAt":"2024-05-01 12:30:00z"})", "ok"},
        Case{"time_no_offset", outcome<Comment>, R"({"id":"c","createdAt":"2024-05-01T12:30:00"})",
             "premature end of input at line 1 column 43"},
        Case{"time_bad_separator", outcome<Comment>, R"({"id":"c","createdAt":"2024-05-01X12:30:00Z"})",
             "input contains invalid characters at line 1 column 44"},
        Case{"time_number", outcome<Comment>, R"({"id":"c","createdAt":1714566600})",
             "invalid type: integer `1714566600`, expected an RFC 3339 formatted date and time string "
             "at line 1 column 32"},
        Case{"time_null", outcome<Comment>, R"({"id":"c","createdAt":null})", "ok"},
        Case{"map_not_object", outcome<Comment>, R"({"id":"c","rewards":[1]})",
             "invalid type: sequence, expected a map at line 1 column 20"},
        Case{"nested_record_error_kept", outcome<Comment>, R"({"id":"c","replies":[{"id":5}]})",
             "invalid type: integer `5`, expected a string at line 1 column 28"},
        Case{"nested_record_missing", outcome<Comment>, "{\"id\":\"c\",\"replies\":[\n{}\n]}",
             "missing field `id` at line 2 column 2"}),
    [](const auto& info) { return std::string(info.param.name); });

// Row options leave the reading alone: messages name keys, never attribute
// names; fields the array form leaves out at its end take the default
// record's values.
INSTANTIATE_TEST_SUITE_P(
    Options, ReadCase,
    ::testing::Values(
        Case{"object_full", outcome<Listing>,
             R"({"conditionId":"c","note":"n","tags":["a"],"active":false})", "ok"},
        Case{"object_only_required", outcome<Listing>, R"({"conditionId":"c"})", "ok"},
        Case{"attribute_name_is_no_key", outcome<Listing>, R"({"condition":"c"})",
             "missing field `conditionId` at line 1 column 17"},
        Case{"unexposed_still_read", outcome<Listing>, R"({"conditionId":"c","note":5})",
             "invalid type: integer `5`, expected a string at line 1 column 27"},
        Case{"unexposed_twice", outcome<Listing>, R"({"note":null,"conditionId":"c","note":"n"})",
             "duplicate field `note` at line 1 column 37"},
        Case{"array_full", outcome<Listing>, R"(["c","n",["a"],false])", "ok"},
        Case{"array_ends_before_defaulted", outcome<Listing>, R"(["c",null])", "ok"},
        Case{"array_ends_between_defaulted", outcome<Listing>, R"(["c",null,["a"]])", "ok"},
        Case{"array_ends_before_optional", outcome<Listing>, R"(["c"])",
             "invalid length 1, expected struct Listing with 4 elements at line 1 column 5"},
        Case{"array_too_long", outcome<Listing>, R"(["c",null,[],true,1])",
             "trailing characters at line 1 column 19"}),
    [](const auto& info) { return std::string(info.param.name); });

// Strings: escapes and their errors, at the byte where the string went wrong.
INSTANTIATE_TEST_SUITE_P(
    Strings, ReadCase,
    ::testing::Values(
        Case{"escapes", outcome<Spread>, R"({"spread":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})", "ok"},
        Case{"raw_tab", outcome<Spread>, "{\"spread\":\"a\tb\"}",
             "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
        Case{"raw_newline", outcome<Spread>, "{\"spread\":\"a\nb\"}",
             "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        Case{"bad_escape", outcome<Spread>, R"({"spread":"a\qb"})", "invalid escape at line 1 column 14"},
        Case{"bad_hex", outcome<Spread>, R"({"spread":"\u12G4"})", "invalid escape at line 1 column 17"},
        Case{"short_hex", outcome<Spread>, R"({"spread":"\u12)", "EOF while parsing a string at line 1 column 15"},
        Case{"lone_trailing", outcome<Spread>, R"({"spread":"\udc00"})",
             "lone leading surrogate in hex escape at line 1 column 17"},
        Case{"leading_then_quote", outcome<Spread>, R"({"spread":"\ud83d"})",
             "unexpected end of hex escape at line 1 column 18"},
        Case{"leading_then_other_escape", outcome<Spread>, R"({"spread":"\ud83d\n"})",
             "unexpected end of hex escape at line 1 column 19"},
        Case{"leading_then_bmp", outcome<Spread>, R"({"spread":"\ud83d\u0041"})",
             "lone leading surrogate in hex escape at line 1 column 23"},
        Case{"eof_in_string", outcome<Spread>, R"({"spread":"abc)", "EOF while parsing a string at line 1 column 14"},
        Case{"eof_after_backslash", outcome<Spread>, R"({"spread":"abc\)",
             "EOF while parsing a string at line 1 column 15"},
        Case{"control_in_skipped", outcome<Spread>, "{\"x\":\"a\tb\",\"spread\":\"1\"}",
             "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
        Case{"bad_escape_in_skipped", outcome<Spread>, R"({"x":"\u00zz","spread":"1"})",
             "invalid escape at line 1 column 12"},
        Case{"skipped_lone_surrogate_ok", outcome<Spread>, R"({"x":"\udc00","spread":"1"})", "ok"},
        Case{"key_escape_error", outcome<Spread>, R"({"sp\x":"1"})", "invalid escape at line 1 column 6"}),
    [](const auto& info) { return std::string(info.param.name); });

// Numbers: grammar errors in read and in skipped values.
INSTANTIATE_TEST_SUITE_P(
    NumberSyntax, ReadCase,
    ::testing::Values(
        Case{"leading_zero", outcome<Numbers>, R"({"f64":01})", "invalid number at line 1 column 9"},
        Case{"minus_alone", outcome<Numbers>, R"({"f64":-})", "invalid number at line 1 column 9"},
        Case{"minus_at_end", outcome<Numbers>, R"({"f64":-)", "EOF while parsing a value at line 1 column 8"},
        Case{"point_no_digit", outcome<Numbers>, R"({"f64":1.})", "invalid number at line 1 column 10"},
        Case{"point_at_end", outcome<Numbers>, R"({"f64":1.)", "EOF while parsing a value at line 1 column 9"},
        Case{"exponent_no_digit", outcome<Numbers>, R"({"f64":1e})", "invalid number at line 1 column 10"},
        Case{"exponent_at_end", outcome<Numbers>, R"({"f64":1e+)", "EOF while parsing a value at line 1 column 10"},
        Case{"plus_sign", outcome<Numbers>, R"({"f64":+1})", "expected value at line 1 column 8"},
        Case{"leading_point", outcome<Numbers>, R"({"f64":.5})", "expected value at line 1 column 8"},
        Case{"skipped_leading_zero", outcome<Numbers>, R"({"x":01})", "invalid number at line 1 column 7"},
        Case{"skipped_cut_fraction", outcome<Numbers>, R"({"x":1.)", "invalid number at line 1 column 7"},
        Case{"skipped_cut_minus", outcome<Numbers>, R"({"x":-)", "invalid number at line 1 column 6"},
        Case{"skipped_huge", outcome<Numbers>, R"({"x":1e99999})", "ok"},
        // Under the record option, the end of the text inside a skipped
        // number is reported as for a read one; other faults are unchanged.
        Case{"eof_option_cut_minus", outcome<EofNumbers>, R"({"x":-)",
             "EOF while parsing a value at line 1 column 6"},
        Case{"eof_option_cut_fraction", outcome<EofNumbers>, R"({"x":1.)",
             "EOF while parsing a value at line 1 column 7"},
        Case{"eof_option_cut_exponent", outcome<EofNumbers>, R"({"x":1e)",
             "EOF while parsing a value at line 1 column 7"},
        Case{"eof_option_cut_exponent_sign", outcome<EofNumbers>, R"({"x":1E-)",
             "EOF while parsing a value at line 1 column 8"},
        Case{"eof_option_bad_fraction", outcome<EofNumbers>, R"({"x":1.x})",
             "invalid number at line 1 column 8"},
        Case{"eof_option_leading_zero", outcome<EofNumbers>, R"({"x":01})",
             "invalid number at line 1 column 7"},
        Case{"eof_option_whole_number", outcome<EofNumbers>, R"({"x":-1.5e+3,"f64":2})", "ok"},
        // An exponent beyond 32 bits is out of range at the number's last byte.
        Case{"huge_exponent_names_last_byte", outcome<Numbers>, R"({"f64":1e99999999999999})",
             "number out of range at line 1 column 23"},
        Case{"i32_float", outcome<Numbers>, R"({"i32":1.5})",
             "invalid type: floating point `1.5`, expected i32 at line 1 column 10"},
        Case{"u32_one_point_zero", outcome<Numbers>, R"({"u32":1.0})",
             "invalid type: floating point `1.0`, expected u32 at line 1 column 10"},
        Case{"i64_negative_zero", outcome<Numbers>, R"({"i64":-0})",
             "invalid type: floating point `-0.0`, expected i64 at line 1 column 9"},
        Case{"u64_beyond", outcome<Numbers>, R"({"u64":18446744073709551616})",
             "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
        Case{"float_description_exponent", outcome<Numbers>, R"({"u64":1e16})",
             "invalid type: floating point `1e16`, expected u64 at line 1 column 11"},
        Case{"float_description_small", outcome<Numbers>, R"({"u64":1.5e-7})",
             "invalid type: floating point `1.5e-7`, expected u64 at line 1 column 13"},
        Case{"float_description_plain", outcome<Numbers>, R"({"u64":0.00001})",
             "invalid type: floating point `0.00001`, expected u64 at line 1 column 14"}),
    [](const auto& info) { return std::string(info.param.name); });

// Values that are skipped: any shape, any depth, their syntax still checked.
INSTANTIATE_TEST_SUITE_P(
    Skipped, ReadCase,
    ::testing::Values(
        Case{"array_trailing_comma", outcome<FeeRate>, R"({"x":[1,],"base_fee":1})",
             "expected value at line 1 column 9"},
        Case{"object_trailing_comma", outcome<FeeRate>, R"({"x":{"a":1,},"base_fee":1})",
             "key must be a string at line 1 column 13"},
        Case{"array_leading_comma", outcome<FeeRate>, R"({"x":[,1],"base_fee":1})",
             "expected value at line 1 column 7"},
        Case{"missing_colon", outcome<FeeRate>, R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
        Case{"missing_comma", outcome<FeeRate>, R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        Case{"missing_object_comma", outcome<FeeRate>, R"({"x":{"a":1 "b":2}})",
             "expected `,` or `}` at line 1 column 13"},
        Case{"unclosed_array", outcome<FeeRate>, R"({"x":[1)", "EOF while parsing a list at line 1 column 7"},
        Case{"unclosed_object", outcome<FeeRate>, R"({"x":{"a":1)", "EOF while parsing an object at line 1 column 11"},
        Case{"misspelt_literal", outcome<FeeRate>, R"({"x":tru})", "expected ident at line 1 column 9"},
        Case{"cut_literal", outcome<FeeRate>, R"({"x":nu)", "EOF while parsing a value at line 1 column 7"},
        Case{"no_value", outcome<FeeRate>, R"({"x":})", "expected value at line 1 column 6"},
        Case{"mismatched_bracket", outcome<FeeRate>, R"({"x":[1}})", "expected `,` or `]` at line 1 column 8"},
        Case{"empty_containers", outcome<FeeRate>, R"({"x":[[],{},[{}],{"a":[]}],"base_fee":1})", "ok"},
        Case{"repeated_unknown", outcome<FeeRate>, R"({"x":1,"x":2,"base_fee":1})", "ok"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Values read into records -------------------------------------------------

TEST(Reader, OrderBookValues) {
  // The ask in kBook carries an extra member "x", and neg_risk, tick_size and two further optional
  // members are absent. The text therefore exercises skipping an unknown member inside a list
  // element as well as filling the gaps.
  auto book = from_text<OrderBook>(kBook);
  // Stops the test on failure, since the lines below dereference the result. The error text is
  // streamed so that a failing run shows the reader's own message.
  ASSERT_TRUE(book) << book.error().text();
  EXPECT_EQ(book->market, "m");
  EXPECT_TRUE(book->bids.empty());
  ASSERT_EQ(book->asks.size(), 1u);
  // The decimal keeps the scale it was written with: "0.50" must not come back as "0.5".
  EXPECT_EQ(book->asks[0].price.to_string(), "0.50");
  EXPECT_EQ(book->asks[0].size.to_string(), "100");
  EXPECT_FALSE(book->neg_risk);
  EXPECT_FALSE(book->tick_size);
  // The written form has its keys in alphabetical order, not in the order of the input, and gives
  // each absent optional as null. The unknown "x" is gone, since the record has no place for it.
  EXPECT_EQ(to_compact(to_value(*book)),
            R"({"asks":[{"price":"0.50","size":"100"}],"asset_id":"a","bids":[],"hash":"h",)"
            R"("last_trade_price":null,"market":"m","min_order_size":null,"neg_risk":null,)"
            R"("tick_size":null,"timestamp":"1"})");

  // The array form at both levels: the book is an array and so is its single bid. Position decides
  // the field, so null lands in min_order_size, "0.01" in tick_size, true in neg_risk and "0.5" in
  // last_trade_price. The bid also shows that decimals accept an exponent and a leading plus,
  // "1e-2" becoming 0.01 and "+1" becoming 1.
  auto arr = from_text<OrderBook>(R"(["m","a",[["1e-2","+1"]],[],"t","h",null,"0.01",true,"0.5"])");
  ASSERT_TRUE(arr) << arr.error().text();
  EXPECT_EQ(arr->bids[0].price.to_string(), "0.01");
  EXPECT_EQ(arr->bids[0].size.to_string(), "1");
  EXPECT_EQ(arr->neg_risk, std::optional<bool>(true));
  EXPECT_EQ(arr->last_trade_price, std::optional<std::string>("0.5"));

  // An array that ends where neg_risk stands fails only at the next field.
  auto short_book = from_text<OrderBook>(R"(["m","a",[],[],"t","h",null,null])");
  // Checks just that the reading fails; the wording and column for the same text are pinned by the
  // row book_array_8.
  ASSERT_FALSE(short_book);
}

// named() and unexposed() set only what the Python class reads; a record
// without options takes the defaults.
TEST(Reader, RowAndRecordOptions) {
  // The field table is a constant expression, so the checks on it below are made by the compiler:
  // a broken option stops the build instead of failing a run.
  constexpr auto rows = Listing::json_fields();
  // Describes the same member with the same key but without options. It is the yardstick for
  // rows[0]: whatever differs between the two must come from the option.
  constexpr auto plain = field<&Listing::conditionId>("conditionId");
  static_assert(rows[0].key == "conditionId" && rows[0].attr == "condition" && rows[0].exposed);
  // Presence and the read, write and read_value entries must equal those of the plain field. If an
  // option changed one of them, the JSON form of the record would change along with its Python
  // side.
  static_assert(rows[0].presence == plain.presence && rows[0].read == plain.read &&
                rows[0].write == plain.write && rows[0].read_value == plain.read_value);
  // An unexposed field keeps its key and stays optional, and its attribute name stays empty.
  // Hiding is carried by the exposed flag alone, so code that needs to know must look at that flag
  // and not at the empty attr, which a plain field has as well.
  static_assert(rows[1].key == "note" && rows[1].attr.empty() && !rows[1].exposed &&
                rows[1].presence == Presence::Optional);
  static_assert(plain.attr.empty() && plain.exposed);
  static_assert(detail::record_options<Listing>().class_name == "MarketListing");
  static_assert(detail::record_options<Listing>().naming == Naming::SnakeCase);
  // FeeRate stands for a record that sets no options: the class name is empty and the naming is
  // AsKey. Listing above sets both, so the pair covers the set and the unset case.
  static_assert(detail::record_options<FeeRate>().class_name.empty());
  static_assert(detail::record_options<FeeRate>().naming == Naming::AsKey);

  // Left out at the end of the array form: as a default Listing has them.
  const auto value = value_from_text<Listing>(R"(["c",null])");
  ASSERT_TRUE(value) << value.error().text();
  // The two elements fill conditionId and note; tags and active come from a default Listing, which
  // gives an empty list and true. A zero-initialised flag would show false here, so the check
  // tells the record's own default from a plain zero.
  EXPECT_EQ(to_compact(*value), R"({"active":true,"conditionId":"c","note":null,"tags":[]})");
  const auto hidden = value_from_text<Listing>(R"({"conditionId":"c","note":"n"})");
  ASSERT_TRUE(hidden) << hidden.error().text();
  // The unexposed note still appears in the written value with its text "n". Being hidden from the
  // Python class does not remove a field from the JSON.
  EXPECT_EQ(to_compact(*hidden), R"({"active":true,"conditionId":"c","note":"n","tags":[]})");
}

// A tick size may come as a string or as a number and ends up as text either way. A string is kept
// to the letter, so "0.010" stays "0.010", while the bare number 0.010 passes through a float and
// becomes "0.01". Integers keep their plain form, but 1.0 keeps its point, -0 becomes "-0.0", and
// an integer too long for 64 bits is rounded as a float. Positive exponents are written with a
// sign, "1e+16", unlike in the error messages, which say `1e16`.
TEST(Reader, TickSizeTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("0.01")", "0.01"}, {R"("0.010")", "0.010"}, {"0.01", "0.01"}, {"0.010", "0.01"},
      {"1", "1"},            {"1.0", "1.0"},          {"0.0001", "0.0001"}, {"0.000001", "1e-6"},
      {"-0", "-0.0"},        {"-5", "-5"},            {"1e16", "1e+16"},  {"123456789012345678901", "1.2345678901234568e+20"},
  };
  for (const auto& [value, text] : cases) {
    // Splices the sample in as raw JSON, so the quotes in the table decide whether the reader
    // meets a string or a number. The sample 0.010 gives {"minimum_tick_size":0.010}.
    auto r = from_text<TickSize>(std::string(R"({"minimum_tick_size":)") + value + "}");
    ASSERT_TRUE(r) << value << ": " << r.error().text();
    EXPECT_EQ(r->minimum_tick_size, text) << value;
  }
}

TEST(Reader, StringEscapesDecode) {
  auto r = from_text<Spread>(R"({"spread":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000x"})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->spread, std::string("\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80", 14) + std::string(1, '\0') + "x");
}

// Uses the ends of the integer ranges, the least i64 and the greatest u64, because a detour
// through double would round the latter and show up as a wrong value. It also covers an offset
// time, free-form members and the defaults of what is left out.
TEST(Reader, CatalogueValues) {
  auto r = from_text<Comment>(
      R"({"id":"c1","parentEntityID":-9223372036854775808,"volume":3,"count":18446744073709551615,)"
      R"("createdAt":"2024-05-01T14:30:00+02:00","profileImageOptimized":{"b":[1,-2,2.5],"a":null},)"
      R"("rewards":{"k":1,"k":2},"tags":["x"]})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->parentEntityID, std::optional<std::int64_t>(INT64_MIN));
  // The text has the integer 3 for a floating point field. Integers are accepted there, whereas
  // the tables above show that 12.0 is refused for an integer field.
  EXPECT_EQ(r->volume, std::optional<double>(3.0));
  EXPECT_EQ(r->count, std::optional<std::uint64_t>(UINT64_MAX));
  ASSERT_TRUE(r->createdAt);
  // The time is kept or at least written in UTC: 14:30 at an offset of +02:00 comes out as 12:30Z.
  EXPECT_EQ(r->createdAt->to_string(), "2024-05-01T12:30:00Z");
  ASSERT_TRUE(r->profileImageOptimized);
  // A member of any kind keeps the number kinds of its content, so 1, -2 and 2.5 come back
  // unchanged, while its keys are written in alphabetical order although the input had b first.
  EXPECT_EQ(to_compact(*r->profileImageOptimized), R"({"a":null,"b":[1,-2,2.5]})");
  ASSERT_TRUE(r->rewards);
  EXPECT_EQ(to_compact(*r->rewards), R"({"k":2})");  // the later value of a repeated key
  EXPECT_EQ(r->tags, std::vector<std::string>{"x"});
  // The text leaves out active, and this record's default for it is false. Listing has a member of
  // the same name that defaults to true, so the default belongs to the record and not to the type.
  EXPECT_FALSE(r->active);
  EXPECT_TRUE(r->replies.empty());

  // Absent and null are the same for optional members, and are written as null.
  auto a = from_text<Comment>(R"({"id":"c","body":null})");
  auto b = from_text<Comment>(R"({"id":"c"})");
  ASSERT_TRUE(a && b);
  // Comparing the written values covers all members at once, so a trace of the explicit null in
  // any of them would be noticed.
  EXPECT_EQ(to_value(*a), to_value(*b));
  EXPECT_EQ(to_compact(to_value(*b)),
            R"({"active":false,"body":null,"count":null,"createdAt":null,"id":"c","parentEntityID":null,)"
            R"("profileImageOptimized":null,"rank":null,"replies":[],"rewards":null,"tags":[],"volume":null})");
}

// Conversions into double at the edges. The greatest u64, 2^64 - 1, does not fit the 53-bit
// significand and rounds to 2^64. The value 1e-400 is too small and becomes zero without an error,
// while too large a number is refused. The list also has the smallest normal double and the
// smallest subnormal one, both of which must survive.
TEST(Reader, FloatsConvertIntegers) {
  const std::pair<const char*, double> cases[] = {
      {"3", 3.0}, {"-7", -7.0}, {"18446744073709551615", 18446744073709551616.0},
      {"1e-400", 0.0}, {"0.1", 0.1}, {"2.2250738585072014e-308", 2.2250738585072014e-308},
      {"4.9e-324", 4.9e-324}, {"123456789012345678901234567890", 1.2345678901234568e29},
  };
  for (const auto& [text, value] : cases) {
    auto r = from_text<Numbers>(std::string(R"({"f64":)") + text + "}");
    ASSERT_TRUE(r) << text << ": " << r.error().text();
    // Compares exactly and not within a tolerance: the reader has to give the nearest double, and
    // an error in the last bit counts as a failure.
    EXPECT_EQ(r->f64, std::optional<double>(value)) << text;
  }
  auto neg = from_text<Numbers>(R"({"f64":-1e-400})");
  ASSERT_TRUE(neg);
  // An underflowing negative number keeps its sign. The sign bit is tested because -0.0 and 0.0
  // compare equal, so an ordinary comparison would miss a lost minus.
  EXPECT_TRUE(std::signbit(*neg->f64));
}

// ---- Values of any kind ----------------------------------------------------------------

TEST(ReadValue, NumberKinds) {
  // The kind follows from the spelling and the range. Non-negative integers are UInt up to 2^64 -
  // 1, negative ones are Int down to -2^63, and one step beyond either end gives Float. A point or
  // an exponent makes a Float even when the number is whole, as with 1e2. The text -0 is a Float
  // too, because no integer can hold its sign.
  const std::pair<const char*, Kind> cases[] = {
      {"0", Kind::UInt},   {"18446744073709551615", Kind::UInt}, {"18446744073709551616", Kind::Float},
      {"-1", Kind::Int},   {"-9223372036854775808", Kind::Int},  {"-9223372036854775809", Kind::Float},
      {"-0", Kind::Float}, {"1.0", Kind::Float},                 {"1e2", Kind::Float},
  };
  for (const auto& [text, kind] : cases) {
    auto v = read_value(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(v->kind(), kind) << text;
  }
  EXPECT_EQ(read_value("-0")->as_float(), 0.0);
  // The equality check above holds for both zeros, so the sign bit needs this check of its own.
  EXPECT_TRUE(std::signbit(read_value("-0")->as_float()));
}

TEST(ReadValue, ErrorBody) {
  // The blanks before and after the object are part of the test: they must be passed over at both
  // ends without being taken for trailing characters.
  auto v = read_value(R"( {"error": "bad", "message": "x", "n": [1, {"a": true}]} )");
  ASSERT_TRUE(v);
  // find gives a pointer, which the next line dereferences, so a missing member has to end the
  // test here.
  ASSERT_NE(v->find("error"), nullptr);
  EXPECT_EQ(v->find("error")->as_string(), "bad");
  EXPECT_EQ(to_compact(*v), R"({"error":"bad","message":"x","n":[1,{"a":true}]})");
  EXPECT_EQ(read_value("{\"a\":1} 2").error().text(), "trailing characters at line 1 column 9");
  // A comma before the closing bracket has its own message when the value is read. The same
  // mistake inside a skipped value is reported as "expected value", as the Skipped table shows, so
  // the two wordings must not be merged.
  EXPECT_EQ(read_value("[1,]").error().text(), "trailing comma at line 1 column 4");
  EXPECT_EQ(read_value("{\"a\":1,}").error().text(), "trailing comma at line 1 column 8");
  EXPECT_EQ(read_value("[1 2]").error().text(), "expected `,` or `]` at line 1 column 4");
}

// ---- Nesting -------------------------------------------------------------------------------

std::string nested(std::size_t depth, const char* inner = "") {
  // Puts depth opening brackets before the inner text and as many closing ones after it: nested(2,
  // "0") gives [[0]]. Without an inner text the innermost array is empty, so the result is still
  // valid JSON, and the depth is exactly the number of arrays.
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(Nesting, ValuesMayOpen127Levels) {
  EXPECT_TRUE(read_value(nested(127)));
  // One level too many is refused at the bracket that opens it. Each bracket takes one column, so
  // the 128th stands in column 128.
  auto deep = read_value(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 128");
  // Objects and arrays draw on one shared count. The outer object is level 1, the 126 arrays are
  // levels 2 to 127, and the inner brace would be level 128. That brace has no partner, which does
  // not matter here: the limit has to stop the reader before it looks further.
  auto objects = read_value("{\"a\":" + std::string(126, '[') + "{" + std::string(126, ']') + "}");
  ASSERT_FALSE(objects);
  EXPECT_EQ(objects.error().description, "recursion limit exceeded");
}

TEST(Nesting, RecordAndMapCountTowardTheLimit) {
  // The record and the map take two of the 127 levels.
  const std::string ok = R"({"id":"c","rewards":{"a":)" + nested(125) + "}}";
  // Adds up to exactly 127: one level for the record, one for the map and 125 for the arrays. This
  // is the deepest text of this shape that passes.
  EXPECT_EQ(outcome<Comment>(ok), "ok");
  const std::string deep = R"({"id":"c","rewards":{"a":)" + nested(126) + "}}";
  // The text before the arrays is 25 bytes long, so the last of the 126 brackets stands in column
  // 151. That bracket opens level 128 and is where the error must point.
  EXPECT_EQ(outcome<Comment>(deep),
            "recursion limit exceeded at line 1 column " + std::to_string(25 + 126));
  // Nested records: each level is a record and a list.
  std::string chain = R"({"id":"c","replies":[)";
  // The closing text grows together with the opening text, so that chain and tail always balance.
  // Every round closes in the same way, a list and then a record, so appending at the end gives
  // the right order.
  std::string tail = "]}";
  // The outermost record and its list make two levels and each round adds two more: 2 + 62 * 2 =
  // 126.
  for (int i = 0; i < 62; ++i) {
    chain += R"({"id":"c","replies":[)";
    tail += "]}";
  }
  EXPECT_EQ(outcome<Comment>(chain + tail), "ok");  // 126 levels
  // The extra record itself is level 127 and still allowed; its list would be level 128. The
  // opening bracket of that list is the 21st byte of the added text, which gives the column. The
  // list being empty does not help, since the level is counted when it opens.
  EXPECT_EQ(outcome<Comment>(chain + R"({"id":"c","replies":[]})" + tail),
            "recursion limit exceeded at line 1 column " + std::to_string(chain.size() + 21));
}

TEST(Nesting, SkippedValuesNestWithoutLimit) {
  // A depth of 200 is far above the 127 levels for values that are read. It passes because "x" is
  // no field of the record, so its value is checked for syntax but not built.
  EXPECT_EQ(outcome<FeeRate>(R"({"x":)" + nested(200) + R"(,"base_fee":1})"), "ok");
  // Far deeper than any stack would allow for a recursive walk.
  std::string deep = R"({"x":)";
  // Alternates arrays and objects: even rounds open an array, odd ones an object with the key k.
  // The skipping code therefore has to remember which kind is open at each level, and a mere depth
  // counter would not do.
  for (int i = 0; i < 1'000'000; ++i) deep += i % 2 ? "{\"k\":" : "[";
  // The last round is odd, so the innermost container is an object whose key still needs a value.
  deep += "0";
  // Runs backwards over the same numbers, so each level gets the closing sign that fits the one
  // that opened it.
  for (int i = 1'000'000 - 1; i >= 0; --i) deep += i % 2 ? "}" : "]";
  deep += R"(,"base_fee":1})";
  EXPECT_EQ(outcome<FeeRate>(deep), "ok");
  // An unclosed deep value fails cleanly at the end.
  EXPECT_EQ(outcome<FeeRate>(R"({"x":)" + std::string(500'000, '[')),
            "EOF while parsing a list at line 1 column 500005");
}

// Values that are read do have a depth limit, and it must act long before a million levels are
// reached. The braces fail for a simpler reason as well: the second one stands where a key has to
// be.
TEST(Nesting, DeepInputIntoReadValuesFailsCleanly) {
  EXPECT_FALSE(read_value(std::string(1'000'000, '[')));
  EXPECT_FALSE(read_value(std::string(1'000'000, '{')));
  // A free-form member inside a record meets the same limit. The text before the brackets is 34
  // bytes long and the record uses one level, so 126 brackets fit and the 127th, in column 34 +
  // 127 = 161, is refused.
  EXPECT_EQ(outcome<Comment>(R"({"id":"c","profileImageOptimized":)" + std::string(1'000'000, '[')),
            "recursion limit exceeded at line 1 column 161");
}

// ---- Bodies that are not valid UTF-8 ------------------------------------------------------

TEST(Body, InvalidUtf8IsReplaced) {
  // The literals are split after the hexadecimal escapes because a b or c right behind them would
  // be read as further hex digits. The text holds two faults: FF, which can never occur in UTF-8,
  // and E2 82, a three-byte character without its last byte.
  auto r = from_body<Spread>("{\"spread\":\"a\xFF" "b\xE2\x82" "c\"}");
  ASSERT_TRUE(r) << r.error().text();
  // Each fault becomes one U+FFFD, which is EF BF BD in UTF-8. The two bytes of the cut-off
  // character give a single replacement and not one each, and the letters around them stay.
  EXPECT_EQ(r->spread, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c");
  // Positions count the replacement's three bytes.
  auto e = from_body<Spread>("{\"x\":\"\xFF\",\"spread\":5}");
  ASSERT_FALSE(e);
  // The replacement fills columns 7 to 9, which puts the 5 in column 21. Counted in the body as it
  // arrived, with its single bad byte, it would be column 19.
  EXPECT_EQ(e.error().text(), "invalid type: integer `5`, expected a string at line 1 column 21");
  // The counterpart with nothing to repair: a well-formed two-byte character must pass through
  // unchanged.
  auto valid = from_body<Spread>("{\"spread\":\"\xC3\xA9\"}");
  ASSERT_TRUE(valid);
  EXPECT_EQ(valid->spread, "\xC3\xA9");
}

TEST(Body, ListOfRecords) {
  // One element comes as an object and the next as an array, so each element of a list chooses its
  // form for itself.
  auto r = from_body<std::vector<OrderLevel>>(R"([{"price":"1","size":"2"},["3","4"]])");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1].size.to_string(), "4");
  EXPECT_EQ(from_body<std::vector<OrderLevel>>("[]")->size(), 0u);
  // An empty list is a valid answer, as the line above shows, but null is not taken for one.
  EXPECT_EQ(from_body<std::vector<OrderLevel>>("null").error().text(),
            "invalid type: null, expected a sequence at line 1 column 4");
  // The two good elements before the bad one do not rescue the list: the whole reading fails, and
  // the column is that of the 7 itself.
  EXPECT_EQ(from_body<std::vector<OrderLevel>>(R"([["1","2"],["1","2"],7])").error().text(),
            "invalid type: integer `7`, expected struct OrderLevel at line 1 column 22");
  // The form of the input is not remembered; the element that arrived as an array is written as an
  // object like its neighbour.
  EXPECT_EQ(to_compact(to_value(*r)), R"([{"price":"1","size":"2"},{"price":"3","size":"4"}])");
}

// The records of a list are matched against the bytes between the values
// of the records before them (json/record.hpp, shapes); reading with and
// without that gives the same values and the same errors at the same places,
// whatever the later records change: whitespace, member order, members left
// out or added, escapes, repeats, and every cut and many single-byte edits.
template <class T>
std::string read_both_ways(std::string_view text, bool shapes, bool as_value) {
  // Reads the text once with the given settings and reduces the outcome to a string: the compact
  // JSON on success, or "error: " with the message. Record and value results can thus be compared
  // in the same way, positions included.
  Reader r(text);
  // Has to come before the reading starts, since the whole text should be read under one setting.
  r.use_shapes(shapes);
  if (as_value) {
    // The scope is opened first because the arena given to the reader is taken from the current
    // scope. The value is declared after the scope and so is destroyed before it, and nothing but
    // a finished string leaves the block.
    BuildScope scope(text.size());
    r.set_arena(BuildScope::current());
    Value v;
    // Both steps must succeed. The second is not run when the first fails, so the message is the
    // one from the step that went wrong.
    if (!read_as_value<T>(r, v) || !r.finish()) return "error: " + r.error().text();
    return to_compact(v);
  }
  T out{};
  if (!read(r, out) || !r.finish()) return "error: " + r.error().text();
  return to_compact(to_value(out));
}

// Reads every text with and without shapes, into values and into records, and expects equal
// results. The texts are the given variants, the base, each proper prefix of it, and the base with
// each byte replaced by each of ten characters. The OrderLevel base of 83 bytes gives 83 cuts and
// 830 edits; with the base and seven variants that is 921 texts, each read four times. Doubling
// the length of a base doubles the texts and their reading time with them.
template <class T>
void expect_same_with_and_without_shapes(const std::string& base, const std::vector<std::string>& more) {
  std::vector<std::string> texts = more;
  texts.push_back(base);
  // Starts with the empty text and stops one byte short of the end, because the full base was
  // added above.
  for (std::size_t n = 0; n < base.size(); ++n) texts.push_back(base.substr(0, n));
  for (std::size_t i = 0; i < base.size(); ++i)
    for (char c : std::string(" ,\"}]x\\1{:")) {
      // Works on a fresh copy, so that each text differs from the base in one byte at most. Where
      // the byte already is the chosen character, the base is simply read once more.
      std::string edited = base;
      edited[i] = c;
      texts.push_back(edited);
    }
  std::size_t read_ok = 0;
  for (const std::string& text : texts) {
    for (bool as_value : {true, false}) {
      const std::string with = read_both_ways<T>(text, true, as_value);
      EXPECT_EQ(with, read_both_ways<T>(text, false, as_value)) << text;
      // Looks for the error prefix at the very start and adds one for each successful reading. A
      // written list begins with a bracket, so a good result cannot be mistaken for an error.
      read_ok += with.rfind("error: ", 0) != 0;
    }
  }
  // Keeps the comparison from passing emptily when both settings fail on everything. The base
  // alone counts two, once as a value and once as a record, so more than two means that another
  // text was read as well.
  EXPECT_GT(read_ok, 2u);  // (the base and the variants that stay valid)
}

TEST(Shapes, ListsReadTheSameWithAndWithoutShapes) {
  // The variants disturb the second or a later record: members swapped, one added, one left out,
  // one repeated, a key written with an escape, an array in place of an object, and changed
  // whitespace. In each case the first record has set a pattern that the following text no longer
  // fits.
  expect_same_with_and_without_shapes<std::vector<OrderLevel>>(
      R"([{"price":"0.5","size":"1"},{"price":"0.6","size":"2"},{"price":"0.70","size":"3"}])",
      {R"([{"price":"0.5","size":"1"},{"size":"2","price":"0.6"},{"price":"0.7","size":"3"}])",
       R"([{"price":"0.5","size":"1"},{"price":"0.6","size":"2","x":[1]},{"price":"0.7","size":"3"}])",
       R"([{"price":"0.5","size":"1"},{"price":"0.6"},{"price":"0.7","size":"3"}])",
       R"([{"price":"0.5","size":"1"},{"price":"0.6","price":"2"},{"price":"0.7","size":"3"}])",
       R"([{"price":"0.5","size":"1"},{"pri\u0063e":"0.6","size":"2"},{"price":"0.7","size":"3"}])",
       R"([{"price":"0.5","size":"1"},["0.6","2"],{"price":"0.7","size":"3"},{}])",
       "[\n  {\n    \"price\": \"0.5\",\n    \"size\": \"1\"\n  },\n  {\n    \"price\": \"0.6\",\n"
       "    \"size\": \"2\"\n  },\n  {\"price\":\"0.7\",  \"size\" :\"3\" } ]"});
  // Here the fields switch between null and text from record to record while the keys stay alike.
  // The second variant skips a nested value with a closing brace inside a string, which must not
  // be taken for the end of the object.
  expect_same_with_and_without_shapes<std::vector<Spread>>(
      R"([{"token_id":"t","spread":"0.1","bid":null},{"token_id":"u","spread":"0.2","bid":"1"},)"
      R"({"token_id":null,"spread":"0.3","bid":null,"ask":"2"}])",
      {R"([{"spread":"0.1"},{"spread":"0.2"},{"spread":"0.3","spread":"0.4"}])",
       R"([{"spread":"0.1","z":{"a":[1,{"b":"}"}]}},{"spread":"0.2","z":{"a":[1,{"b":"}"}]}}])"});
  // Concerns records that omit defaulted members. The record after one with active set to false
  // leaves the member out, so a value carried over from its neighbour would make the two readings
  // differ.
  expect_same_with_and_without_shapes<std::vector<Listing>>(
      R"([{"conditionId":"a","note":"n","tags":["x"],"active":false},{"conditionId":"b"},)"
      R"({"conditionId":"c","note":null,"tags":[],"active":true}])",
      {R"([{"conditionId":"a"},{"conditionId":"b","active":false},{"note":"n"}])",
       R"([["a","n",["x"],false],["b"],{"conditionId":"c"},["d","n"]])"});
  // Lists of records inside records, so patterns are at work on several levels at once. Two
  // variants end in errors, a rank one above the i32 maximum and a volume beyond the range of
  // double deep inside a reply, and these must come out with the same text and column either way.
  expect_same_with_and_without_shapes<std::vector<Comment>>(
      R"([{"id":"1","body":"b","createdAt":"2024-05-01T14:30:00Z","rewards":{"r":[1,2]},)"
      R"("volume":1.5,"tags":["t"],"replies":[{"id":"1a","active":true},{"id":"1b"}]},)"
      R"({"id":"2","body":"c","createdAt":"2024-05-02T14:30:00Z","rewards":null,)"
      R"("volume":2,"tags":[],"replies":[{"id":"2a","active":false}]}])",
      {R"([{"id":"1","count":5},{"id":"2","count":-5},{"id":"3","rank":2147483648}])",
       R"([{"id":"1","replies":[{"id":"a","replies":[{"id":"b"}]}]},{"id":"2","replies":[{"id":"c","replies":[{"id":"d"},{"id":"e","volume":1e999}]}]}])"});
}

// Whitespace of every kind and length between the tokens reads as none; a
// control character in its place stops the reader where it stands.
TEST(Whitespace, RunsOfAnyLengthAndMix) {
  const std::string compact = R"({"market":"m","asset_id":"a","bids":[{"price":"0.50","size":"100"}],)"
                              R"("asks":[["1","2"]],"timestamp":"1","hash":"h","neg_risk":true})";
  // The compact text, read without any whitespace, is the reference that every spaced version
  // below has to match.
  const auto expected = from_text<OrderBook>(compact);
  ASSERT_TRUE(expected) << expected.error().text();
  // The runs go from a single byte to 51 bytes and mix all four JSON whitespace characters.
  // Lengths such as 7, 12, 16 and 40 differ in how they end within a larger block, so a reader
  // that takes several bytes at a time meets full and partial blocks.
  const std::vector<std::string> runs = {
      " ", "\n", "\t", "\r\n", "\n        ", "\n" + std::string(12, ' '), " \t \r\n \t",
      std::string(7, ' ') + "\n", std::string(16, ' '),
      "\n" + std::string(40, ' ') + "\t" + std::string(9, ' ')};
  for (const std::string& ws : runs) {
    std::string spaced;
    bool in_string = false;
    for (char c : compact) {
      // Tracks strings by flipping at each quote, which is enough because the sample has no
      // escaped quotes. A sample with \" in it would need real escape handling here, or blanks
      // would end up inside strings and change the values.
      if (c == '"') in_string = !in_string;
      // The run goes behind opening signs, commas and colons, and in front of closing signs. With
      // a single blank, {"a":[1]} would become { "a": [ 1 ] }, apart from the run added around the
      // whole text.
      if (!in_string && (c == '{' || c == '[' || c == ',' || c == ':')) {
        spaced += c;
        spaced += ws;
      } else if (!in_string && (c == '}' || c == ']')) {
        spaced += ws;
        spaced += c;
      } else {
        spaced += c;
      }
    }
    spaced = ws + spaced + ws;
    auto book = from_text<OrderBook>(spaced);
    ASSERT_TRUE(book) << book.error().text();
    EXPECT_EQ(to_value(*book), to_value(*expected));
    auto value = value_from_text<OrderBook>(spaced);
    ASSERT_TRUE(value) << value.error().text();
    EXPECT_EQ(*value, to_value(*expected));
  }
  EXPECT_EQ(outcome<OrderBook>("{\n" + std::string(20, ' ') + "\x01\"market\":\"m\"}"),
            "key must be a string at line 2 column 21");
  // The same for a vertical tab before a value: 10 bytes of text and 10 blanks put it in column
  // 21. The message differs because a value is expected here and not a key.
  EXPECT_EQ(outcome<OrderBook>("{\"market\":" + std::string(10, ' ') + "\x0b\"m\"}"),
            "expected value at line 1 column 21");
  EXPECT_EQ(outcome<FeeRate>(std::string(33, ' ') + "\n{\"base_fee\":1}" + std::string(30, ' ') + "x"),
            "trailing characters at line 2 column 45");
}

TEST(Describe, StringEscapes) {
  EXPECT_EQ(describe_string(std::string("a\"b\\c\td\ne\rf\0g\x1f\x7f", 15)),
            "string \"a\\\"b\\\\c\\td\\ne\\rf\\0g\\u{1f}\\u{7f}\"");
  // Escaping goes by code point and not by byte: C2 85 is the control character U+0085 and is
  // escaped, while C3 A9 is a printable letter and stays. The slash stays as well, although JSON
  // would allow escaping it.
  EXPECT_EQ(describe_string("\xC2\x85\xC3\xA9/"), "string \"\\u{85}\xC3\xA9/\"");
}

}  // namespace
}  // namespace veltrane::json::test
