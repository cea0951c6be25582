// One wallet's traded count and positions value, and an event's live volume
// with its per-market entries, read in both forms and written back; each
// case runs through the records and through the one-pass reading, which
// must agree.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "data/records/live_volume.hpp"
#include "data/records/value.hpp"
#include "data_records_b_util.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace veltrane::data {
namespace {

using test_util::Case;
using test_util::read;
using test_util::Reading;

// Binding the record type here lets readers of different types stand in one table of cases: the
// LiveVolumes suite mixes kLive, for a whole answer, with kMarket, for a single entry.
constexpr auto kTraded = &read<UserTraded>;
constexpr auto kValues = &read<std::vector<UserValue>>;
constexpr auto kLive = &read<std::vector<LiveVolume>>;
// Reads one entry on its own, without the list and event around it, so columns count from the
// entry's own first character: `["a"]` fails at its closing bracket, column 5.
constexpr auto kMarket = &read<MarketVolume>;

// The expected text is compact JSON with sorted keys, or an error with a 1-based position. A wrong
// scalar is reported at its last character, a missing field at the closing brace, a duplicate at
// the end of the second key: `{"user":"a","user":"b"}` gives column 18. A bad value ends the
// reading before missing fields are looked for, so `{"traded":3.0}` complains of the fraction and
// not of the absent user. 18446744073709551615 is the largest u64; one more no longer fits an
// integer and is named as a floating point number.
INSTANTIATE_TEST_SUITE_P(
    Traded, Reading,
    ::testing::Values(
        Case{"object", kTraded, R"({"user":"0xa","traded":12})", R"({"traded":12,"user":"0xa"})"},
        Case{"any_order_with_nested_extra", kTraded,
             R"({"traded":3,"x":[{"y":[1,{"z":null}]},[]],"user":"0xa"})",
             R"({"traded":3,"user":"0xa"})"},
        Case{"largest", kTraded, R"({"user":"","traded":18446744073709551615})",
             R"({"traded":18446744073709551615,"user":""})"},
        Case{"array_form", kTraded, R"(["0xa",7])", R"({"traded":7,"user":"0xa"})"},
        Case{"array_address_only", kTraded, R"(["0xa"])",
             "error: invalid length 1, expected struct UserTraded with 2 elements at line 1 column 7"},
        Case{"array_empty", kTraded, "[]",
             "error: invalid length 0, expected struct UserTraded with 2 elements at line 1 column 2"},
        Case{"array_three", kTraded, R"(["0xa",7,8])", "error: trailing characters at line 1 column 10"},
        Case{"user_only", kTraded, R"({"user":"0xa"})",
             "error: missing field `traded` at line 1 column 14"},
        Case{"empty_object", kTraded, "{}", "error: missing field `user` at line 1 column 2"},
        Case{"traded_null", kTraded, R"({"user":"0xa","traded":null})",
             "error: invalid type: null, expected u64 at line 1 column 27"},
        Case{"traded_fraction", kTraded, R"({"traded":3.0})",
             "error: invalid type: floating point `3.0`, expected u64 at line 1 column 13"},
        Case{"traded_negative", kTraded, R"({"traded":-3})",
             "error: invalid value: integer `-3`, expected u64 at line 1 column 12"},
        Case{"traded_beyond_range", kTraded, R"({"traded":18446744073709551616})",
             "error: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 "
             "column 30"},
        Case{"traded_string", kTraded, R"({"traded":"3"})",
             "error: invalid type: string \"3\", expected u64 at line 1 column 13"},
        Case{"user_number", kTraded, R"({"user":1})",
             "error: invalid type: integer `1`, expected a string at line 1 column 9"},
        Case{"duplicate_user", kTraded, R"({"user":"a","user":"b"})",
             "error: duplicate field `user` at line 1 column 18"},
        Case{"case_matters", kTraded, R"({"User":"a","traded":1})",
             "error: missing field `user` at line 1 column 23"},
        Case{"not_a_record", kTraded, "true",
             "error: invalid type: boolean `true`, expected struct UserTraded at line 1 column 4"},
        Case{"trailing_letter", kTraded, R"({"user":"a","traded":1} x)",
             "error: trailing characters at line 1 column 25"},
        Case{"blank_body", kTraded, " \n ", "error: EOF while parsing a value at line 2 column 1"}),
    test_util::case_name);

// Whole numbers are accepted for an f64 and written with a fraction, so 3 becomes 3.0. Object and
// array forms may be mixed within one list. A container of the wrong kind is reported at the
// position before its opening character, which is why an object in place of the list gives column
// 0. The trailing comma error points at the bracket after the comma, column 25, not at the comma
// itself.
INSTANTIATE_TEST_SUITE_P(
    Values, Reading,
    ::testing::Values(
        Case{"empty", kValues, " [ ] ", "[]"},
        Case{"in_order_both_forms", kValues, R"([{"user":"a","value":3},["b",1.25]])",
             R"([{"user":"a","value":3.0},{"user":"b","value":1.25}])"},
        Case{"value_string", kValues, R"([{"user":"a","value":"3"}])",
             "error: invalid type: string \"3\", expected f64 at line 1 column 24"},
        Case{"value_missing", kValues, R"([{"user":"a"}])",
             "error: missing field `value` at line 1 column 13"},
        Case{"array_one", kValues, R"([["a"]])",
             "error: invalid length 1, expected struct UserValue with 2 elements at line 1 column 6"},
        Case{"answer_object", kValues, R"({"user":"a","value":3})",
             "error: invalid type: map, expected a sequence at line 1 column 0"},
        Case{"element_string", kValues, R"(["a"])",
             "error: invalid type: string \"a\", expected struct UserValue at line 1 column 4"},
        Case{"trailing_comma", kValues, R"([{"user":"a","value":3},])",
             "error: trailing comma at line 1 column 25"},
        Case{"empty_body", kValues, "", "error: EOF while parsing a value at line 1 column 0"}),
    test_util::case_name);

// Expected result shared by the object and the array form, so both must produce identical text.
// The totals arrive as the integer 10 and come out as 10.0.
constexpr std::string_view kOneEntry = R"([{"markets":[{"market":"0xm","value":2.5}],"total":10.0}])";

// The array form takes total first and markets second, although the written object shows markets
// first. In `[[[],10]]` the empty list therefore lands in the place of total and is refused as a
// sequence. Missing fields follow the same order: `[{}]` names total. Market entries keep the
// order of the answer, "b" before "a", since only keys are sorted. Errors inside an entry still
// count columns from the start of the whole answer, as with column 48 for the string value.
INSTANTIATE_TEST_SUITE_P(
    LiveVolumes, Reading,
    ::testing::Values(
        Case{"empty_answer", kLive, "[]", "[]"},
        Case{"no_market_entries", kLive, R"([{"total":0,"markets":[]}])",
             R"([{"markets":[],"total":0.0}])"},
        Case{"object_form", kLive, R"([{"markets":[{"value":2.5,"market":"0xm"}],"total":10}])",
             kOneEntry},
        Case{"array_forms", kLive, R"([[10,[["0xm",2.5]]]])", kOneEntry},
        Case{"entries_in_order", kLive,
             R"([{"total":3,"markets":[{"market":"b","value":1},{"market":"a","value":2}]}])",
             R"([{"markets":[{"market":"b","value":1.0},{"market":"a","value":2.0}],"total":3.0}])"},
        Case{"array_reversed", kLive, R"([[[],10]])",
             "error: invalid type: sequence, expected f64 at line 1 column 2"},
        Case{"array_total_only", kLive, "[[10]]",
             "error: invalid length 1, expected struct LiveVolume with 2 elements at line 1 column 5"},
        Case{"array_empty", kLive, "[[]]",
             "error: invalid length 0, expected struct LiveVolume with 2 elements at line 1 column 3"},
        Case{"array_three", kLive, "[[10,[],1]]", "error: trailing characters at line 1 column 9"},
        Case{"total_checked_first", kLive, "[{}]",
             "error: missing field `total` at line 1 column 3"},
        Case{"total_only", kLive, R"([{"total":1}])",
             "error: missing field `markets` at line 1 column 12"},
        Case{"markets_null", kLive, R"([{"total":1,"markets":null}])",
             "error: invalid type: null, expected a sequence at line 1 column 26"},
        Case{"duplicate_total", kLive, R"([{"total":1,"total":2}])",
             "error: duplicate field `total` at line 1 column 19"},
        Case{"total_string", kLive, R"([{"total":"1"}])",
             "error: invalid type: string \"1\", expected f64 at line 1 column 13"},
        Case{"entry_value_string", kLive, R"([{"total":1,"markets":[{"market":"a","value":"2"}]}])",
             "error: invalid type: string \"2\", expected f64 at line 1 column 48"},
        Case{"entry_value_only", kLive, R"([{"total":1,"markets":[{"value":2}]}])",
             "error: missing field `market` at line 1 column 34"},
        Case{"entry_not_a_record", kLive, R"([{"total":1,"markets":[null]}])",
             "error: invalid type: null, expected struct MarketVolume at line 1 column 27"},
        Case{"element_not_a_record", kLive, "[7]",
             "error: invalid type: integer `7`, expected struct LiveVolume at line 1 column 2"},
        Case{"answer_null", kLive, "null",
             "error: invalid type: null, expected a sequence at line 1 column 4"},
        Case{"entry_array_one", kMarket, R"(["a"])",
             "error: invalid length 1, expected struct MarketVolume with 2 elements at line 1 column 5"},
        Case{"entry_market_number", kMarket, R"({"market":1,"value":1})",
             "error: invalid type: integer `1`, expected a string at line 1 column 11"}),
    test_util::case_name);

// The lists start with the class name and continue with attribute=key pairs in declaration order,
// which is also the order of the array form: LiveVolume shows total before markets, unlike its
// written JSON. Reordering the fields would change both.
TEST(ValueRecordClasses, ShowTheirAttributesUnderTheWrittenKeys) {
  EXPECT_EQ(test_util::python_class<UserTraded>(),
            (std::vector<std::string>{"UserTraded", "user=user", "traded=traded"}));
  EXPECT_EQ(test_util::python_class<UserValue>(),
            (std::vector<std::string>{"UserValue", "user=user", "value=value"}));
  EXPECT_EQ(test_util::python_class<LiveVolume>(),
            (std::vector<std::string>{"LiveVolume", "total=total", "markets=markets"}));
  EXPECT_EQ(test_util::python_class<MarketVolume>(),
            (std::vector<std::string>{"MarketVolume", "market=market", "value=value"}));
}

}  // namespace
}  // namespace veltrane::data
