// The holder records ("/holders": MarketHolders with their Holder lists)
// and the open-interest record ("/oi"), read in both forms and written back;
// each case runs through the records and through the one-pass reading,
// which must agree.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "data/records/holder.hpp"
#include "data/records/open_interest.hpp"
#include "data_records_b_util.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace veltrane::data {
namespace {

using test_util::Case;
using test_util::read;
using test_util::Reading;

// Each line takes the address of one read instantiation, and these all fit the same Case field, so
// one table can mix record types. In the array form a Holder may stop only before its last
// element: ten elements leave verified absent, while nine fail with "invalid length 9", even
// though the object form may omit profileImageOptimized as well.
constexpr auto kHolder = &read<Holder>;
// A list has to be an array: null and an object are both refused, and one bad element fails the
// list instead of being skipped.
constexpr auto kHolders = &read<std::vector<Holder>>;
// Both members are required. An empty holders array is accepted but null is not, and token is
// checked first, so {} names token only.
constexpr auto kMarket = &read<MarketHolders>;
// Elements of one answer may differ in form: answer_two_tokens reads an object followed by the
// array ["b",[]] and gets two records of the same shape.
constexpr auto kAnswer = &read<std::vector<MarketHolders>>;
constexpr auto kOi = &read<OpenInterest>;
constexpr auto kOiAnswer = &read<std::vector<OpenInterest>>;

// A holder with only its three required fields, as written for Python.
constexpr std::string_view kMinimal =
    R"({"amount":3.0,"asset":null,"bio":null,"display_username_public":null,"name":null,)"
    R"("outcome_index":1,"profile_image":null,"profile_image_optimized":null,)"
    R"("proxy_wallet":"0xw","pseudonym":null,"verified":null})";

// The object case and the eleven-element array must both give this text, so it fixes more than the
// values. Keys are written in alphabetical order, whatever the order of the input, and in
// snake_case although the input is camelCase. 4294967295 is the largest u32 and so the last
// outcome index accepted; holder_outcome_index_too_large adds one to it and fails.
constexpr std::string_view kFull =
    R"({"amount":1.5,"asset":"tok","bio":"b","display_username_public":true,"name":"n",)"
    R"("outcome_index":4294967295,"profile_image":"p","profile_image_optimized":"po",)"
    R"("proxy_wallet":"0xw","pseudonym":"ps","verified":false})";

// Columns count characters from 1. A bad value is reported at its end: in {"outcomeIndex":-1} the
// 1 is character 18. A repeated key is reported at its closing quote, a missing field at the
// closing brace, and an object in place of the whole list at column 0, before anything is
// consumed. Value errors arise while reading, so that same input fails on -1 and not on its
// missing proxyWallet. Missing fields are checked in the order of the array form:
// {"proxyWallet":"0xw"} names amount, not outcomeIndex.
INSTANTIATE_TEST_SUITE_P(
    Holders, Reading,
    ::testing::Values(
        Case{"holder_full", kHolder,
             R"({"proxyWallet":"0xw","bio":"b","asset":"tok","pseudonym":"ps","amount":1.5,)"
             R"("displayUsernamePublic":true,"outcomeIndex":4294967295,"name":"n",)"
             R"("profileImage":"p","profileImageOptimized":"po","verified":false})",
             kFull},
        Case{"holder_required_only", kHolder,
             R"({"outcomeIndex":1,"amount":3,"proxyWallet":"0xw"})", kMinimal},
        Case{"holder_nulls_are_absent", kHolder,
             R"({"proxyWallet":"0xw","amount":3,"outcomeIndex":1,"bio":null,"verified":null,)"
             R"("displayUsernamePublic":null,"extra":{"a":[1,{"b":null}]},"extra":2})",
             kMinimal},
        Case{"holder_escaped_key", kHolder,
             R"({"proxy\u0057allet":"0x\u0077","amount":3,"outcomeIndex":1})", kMinimal},
        Case{"holder_array_eleven", kHolder,
             R"(["0xw","b","tok","ps",1.5,true,4294967295,"n","p","po",false])", kFull},
        Case{"holder_array_ten", kHolder,
             R"(["0xw",null,null,null,3,null,1,null,null,null])", kMinimal},
        Case{"holder_array_nine", kHolder, R"(["0xw",null,null,null,3,null,1,null,null])",
             "error: invalid length 9, expected struct Holder with 11 elements at line 1 column 41"},
        Case{"holder_array_empty", kHolder, "[]",
             "error: invalid length 0, expected struct Holder with 11 elements at line 1 column 2"},
        Case{"holder_array_twelve", kHolder,
             R"(["0xw",null,null,null,3,null,1,null,null,null,null,1])",
             "error: trailing characters at line 1 column 52"},
        Case{"holder_array_trailing_comma", kHolder,
             R"(["0xw",null,null,null,3,null,1,null,null,null,null,])",
             "error: trailing comma at line 1 column 52"},
        Case{"holder_snake_case_keys", kHolder,
             R"({"proxy_wallet":"0xw","amount":3,"outcome_index":1})",
             "error: missing field `proxyWallet` at line 1 column 51"},
        Case{"holder_missing_amount_before_index", kHolder, R"({"proxyWallet":"0xw"})",
             "error: missing field `amount` at line 1 column 21"},
        Case{"holder_missing_outcome_index", kHolder, R"({"proxyWallet":"0xw","amount":3})",
             "error: missing field `outcomeIndex` at line 1 column 32"},
        Case{"holder_outcome_index_null", kHolder,
             R"({"proxyWallet":"0xw","amount":3,"outcomeIndex":null})",
             "error: invalid type: null, expected u32 at line 1 column 51"},
        Case{"holder_outcome_index_negative", kHolder, R"({"outcomeIndex":-1})",
             "error: invalid value: integer `-1`, expected u32 at line 1 column 18"},
        Case{"holder_outcome_index_too_large", kHolder, R"({"outcomeIndex":4294967296})",
             "error: invalid value: integer `4294967296`, expected u32 at line 1 column 26"},
        Case{"holder_outcome_index_fraction", kHolder, R"({"outcomeIndex":1.5})",
             "error: invalid type: floating point `1.5`, expected u32 at line 1 column 19"},
        Case{"holder_outcome_index_exponent", kHolder, R"({"outcomeIndex":1e2})",
             "error: invalid type: floating point `100.0`, expected u32 at line 1 column 19"},
        Case{"holder_amount_string", kHolder, R"({"amount":"3"})",
             "error: invalid type: string \"3\", expected f64 at line 1 column 13"},
        Case{"holder_verified_string", kHolder, R"({"verified":"true"})",
             "error: invalid type: string \"true\", expected a boolean at line 1 column 18"},
        Case{"holder_bio_number", kHolder, R"({"bio":7})",
             "error: invalid type: integer `7`, expected a string at line 1 column 8"},
        Case{"holder_duplicate_verified", kHolder, R"({"verified":null,"verified":true})",
             "error: duplicate field `verified` at line 1 column 27"},
        Case{"holder_null", kHolder, "null",
             "error: invalid type: null, expected struct Holder at line 1 column 4"},
        Case{"holder_list_empty", kHolders, " [ ] ", "[]"},
        Case{"holder_list_null", kHolders, "null",
             "error: invalid type: null, expected a sequence at line 1 column 4"},
        Case{"holder_list_map", kHolders, "{}",
             "error: invalid type: map, expected a sequence at line 1 column 0"},
        Case{"holder_list_element_null", kHolders, "[null]",
             "error: invalid type: null, expected struct Holder at line 1 column 5"},
        Case{"holder_list_element_true", kHolders, "[true]",
             "error: invalid type: boolean `true`, expected struct Holder at line 1 column 5"},
        Case{"market_empty_holders", kMarket, R"({"token":"t","holders":[]})",
             R"({"holders":[],"token":"t"})"},
        Case{"market_two_holders_in_order", kMarket,
             R"({"holders":[{"proxyWallet":"0xw","amount":3,"outcomeIndex":1},)"
             R"(["0xw","b","tok","ps",1.5,true,4294967295,"n","p","po",false]],"token":"t"})",
             R"({"holders":[{"amount":3.0,"asset":null,"bio":null,"display_username_public":null,)"
             R"("name":null,"outcome_index":1,"profile_image":null,"profile_image_optimized":null,)"
             R"("proxy_wallet":"0xw","pseudonym":null,"verified":null},{"amount":1.5,"asset":"tok",)"
             R"("bio":"b","display_username_public":true,"name":"n","outcome_index":4294967295,)"
             R"("profile_image":"p","profile_image_optimized":"po","proxy_wallet":"0xw",)"
             R"("pseudonym":"ps","verified":false}],"token":"t"})"},
        Case{"market_array_form", kMarket, R"(["t",[]])", R"({"holders":[],"token":"t"})"},
        Case{"market_array_one", kMarket, R"(["t"])",
             "error: invalid length 1, expected struct MarketHolders with 2 elements at line 1 column 5"},
        Case{"market_array_empty", kMarket, "[]",
             "error: invalid length 0, expected struct MarketHolders with 2 elements at line 1 column 2"},
        Case{"market_array_three", kMarket, R"(["t",[],1])",
             "error: trailing characters at line 1 column 9"},
        Case{"market_holders_null", kMarket, R"({"token":"t","holders":null})",
             "error: invalid type: null, expected a sequence at line 1 column 27"},
        Case{"market_holders_missing", kMarket, R"({"token":"t"})",
             "error: missing field `holders` at line 1 column 13"},
        Case{"market_token_checked_first", kMarket, R"({})",
             "error: missing field `token` at line 1 column 2"},
        Case{"market_duplicate_token", kMarket, R"({"token":"t","token":"u"})",
             "error: duplicate field `token` at line 1 column 20"},
        Case{"market_duplicate_holders", kMarket, R"({"holders":[],"holders":[]})",
             "error: duplicate field `holders` at line 1 column 23"},
        Case{"market_bad_holder_drops_all", kMarket,
             R"({"token":"t","holders":[{"proxyWallet":"0xw","amount":3,"outcomeIndex":1},{}]})",
             "error: missing field `proxyWallet` at line 1 column 76"},
        Case{"market_string", kMarket, R"("t")",
             "error: invalid type: string \"t\", expected struct MarketHolders at line 1 column 3"},
        Case{"answer_empty", kAnswer, " \t\r\n[]\n", "[]"},
        Case{"answer_blank", kAnswer, "  ", "error: EOF while parsing a value at line 1 column 2"},
        Case{"answer_nothing", kAnswer, "", "error: EOF while parsing a value at line 1 column 0"},
        Case{"answer_object", kAnswer, R"({"data":[]})",
             "error: invalid type: map, expected a sequence at line 1 column 0"},
        Case{"answer_trailing_letter", kAnswer, "[] x",
             "error: trailing characters at line 1 column 4"},
        Case{"answer_two_tokens", kAnswer, R"([{"token":"a","holders":[]},["b",[]]])",
             R"([{"holders":[],"token":"a"},{"holders":[],"token":"b"}])"},
        Case{"answer_element_number", kAnswer, "[1]",
             "error: invalid type: integer `1`, expected struct MarketHolders at line 1 column 2"}),
    test_util::case_name);

// Both members are required in either form, and value takes only a number: 12 is written back as
// 12.0, while the string "12" is refused at column 28, its closing quote. market is checked before
// value, so {} names market alone. The array form goes by place, market then value; a third
// element counts as trailing characters, at column 10 where the 3 stands. skips_nested_extra has
// unknown members before and after the known ones, so skipping must consume a nested value exactly
// to its end or the next key would be misread.
INSTANTIATE_TEST_SUITE_P(
    OpenInterests, Reading,
    ::testing::Values(
        Case{"object", kOi, R"({"market":"0xc","value":12.5})", R"({"market":"0xc","value":12.5})"},
        Case{"integer_value", kOi, R"({"value":12,"market":"0xc"})",
             R"({"market":"0xc","value":12.0})"},
        Case{"skips_nested_extra", kOi,
             R"({"extra":{"a":[[{}],{"b":[1,"x"]}]},"market":"0xc","value":1,"more":[{}]})",
             R"({"market":"0xc","value":1.0})"},
        Case{"value_digit_string", kOi, R"({"market":"0xc","value":"12"})",
             "error: invalid type: string \"12\", expected f64 at line 1 column 28"},
        Case{"value_null", kOi, R"({"market":"0xc","value":null})",
             "error: invalid type: null, expected f64 at line 1 column 28"},
        Case{"only_value", kOi, R"({"value":1})", "error: missing field `market` at line 1 column 11"},
        Case{"empty_object", kOi, "{}", "error: missing field `market` at line 1 column 2"},
        Case{"only_market", kOi, R"({"market":"0xc"})",
             "error: missing field `value` at line 1 column 16"},
        Case{"array_form", kOi, R"(["0xc",2])", R"({"market":"0xc","value":2.0})"},
        Case{"array_one", kOi, R"(["0xc"])",
             "error: invalid length 1, expected struct OpenInterest with 2 elements at line 1 column 7"},
        Case{"array_three", kOi, R"(["0xc",2,3])", "error: trailing characters at line 1 column 10"},
        Case{"duplicate_market", kOi, R"({"market":"a","market":"b"})",
             "error: duplicate field `market` at line 1 column 22"},
        Case{"answer_in_order", kOiAnswer, R"([{"market":"a","value":1},["b",2.5]])",
             R"([{"market":"a","value":1.0},{"market":"b","value":2.5}])"},
        Case{"answer_element_null", kOiAnswer, "[null]",
             "error: invalid type: null, expected struct OpenInterest at line 1 column 5"}),
    test_util::case_name);

// The list reader of a "holders" member works on the caller's reader and
// leaves it just after the array.
TEST(HolderListReader, ReadsTheMemberValueAndStopsAfterIt) {
  // The text goes on after the array, so it is not one complete JSON value. A whole-body reading
  // would refuse the rest as trailing characters; the list reader must take one value and leave
  // the remainder to its caller, which may have more members to read.
  json::Reader r(R"( [{"proxyWallet":"0xw","amount":2,"outcomeIndex":0}] , "rest")");
  std::vector<Holder> holders;
  ASSERT_TRUE(json_read_data_holder_list(r, holders));
  // Asserted and not merely expected, because indexing holders[0] in an empty vector would be
  // undefined behaviour.
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].proxy_wallet, "0xw");
  EXPECT_EQ(holders[0].amount, 2.0);
  EXPECT_EQ(holders[0].outcome_index, 0u);
  // verified is not in the input; its absence is kept as an empty optional, which differs from a
  // false that was sent.
  EXPECT_FALSE(holders[0].verified.has_value());
  // The space after the bracket has been passed over, but neither the comma nor "rest" has been
  // consumed. An object reader needs that comma to tell whether another member follows.
  EXPECT_EQ(r.peek(), ',');
}

// The first holder is valid and the 7 is not, so the failure comes midway through the list. The
// test checks the false result and the reader's error, and asks nothing of what holders contains
// afterwards.
TEST(HolderListReader, FailsWithThePositionedError) {
  json::Reader r(R"([{"proxyWallet":"0xw","amount":2,"outcomeIndex":0},7])");
  std::vector<Holder> holders;
  EXPECT_FALSE(json_read_data_holder_list(r, holders));
  // The error stays in the reader, complete with its position: the first holder covers columns 2
  // to 50, the comma is 51 and the 7 is 52.
  EXPECT_EQ(r.error().text(), "invalid type: integer `7`, expected struct Holder at line 1 column 52");
}

// python_class gives the class name followed by one "attribute=key" entry for each attribute.
// Whole vectors are compared, so a renamed, added, missing or reordered attribute fails the test.
TEST(HolderRecordClasses, ShowTheirAttributesUnderTheWrittenKeys) {
  // Attribute names equal the snake_case keys of the written JSON, not the camelCase keys of the
  // input. profile_image_optimized is written to the JSON but is not among the attributes expected
  // here.
  EXPECT_EQ(test_util::python_class<Holder>(),
            (std::vector<std::string>{
                "Holder", "proxy_wallet=proxy_wallet", "bio=bio", "asset=asset",
                "pseudonym=pseudonym", "amount=amount",
                "display_username_public=display_username_public",
                "outcome_index=outcome_index", "name=name", "profile_image=profile_image",
                "verified=verified"}));
  // For this class and the next, the attribute, the written key and the input key are the same
  // word.
  EXPECT_EQ(test_util::python_class<MarketHolders>(),
            (std::vector<std::string>{"MarketHolders", "token=token", "holders=holders"}));
  EXPECT_EQ(test_util::python_class<OpenInterest>(),
            (std::vector<std::string>{"OpenInterest", "market=market", "value=value"}));
}

}  // namespace
}  // namespace veltrane::data
