// The second-generation holder: one holder of one outcome token, read inside
// the rows of the holders route and written back as the dict Python sees in
// a MetaHolder's `holders`. Each case reads one answer and shows the compact
// JSON of what the writer makes of it (or one member of it), or the error
// with its position, through the named reader and in one pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "data/v2/records/holder.hpp"
#include "data_v2_records_util.hpp"

namespace veltrane::data::v2 {
namespace {

using test_util::array_text;
using test_util::Case;
using test_util::case_name;
using test_util::Member;
using test_util::object_text;
using test_util::run;
using test_util::Run;

// Turns bodies into strings through the holder readers, either the compact JSON of the written
// value or an error, and compares those with literals. One table of eighteen members supplies the
// longer bodies: whole, with members replaced or dropped, or as a bare array of values. The
// parameterized suite runs each case down two reading paths that must agree on a single expected
// string. Two plain tests cover what such strings don't show: the struct's own fields with the
// reader's end offset, and floats that JSON can't spell.
class DataV2HolderReading : public ::testing::TestWithParam<Case> {};

// The flag picks the path: false reads through the named reader, true in one pass.
TEST_P(DataV2HolderReading, ByTheNamedReader) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body, false), c.expected) << "body: " << c.body;
}

// Shares its expected strings with the test above, so the two paths have to agree on the error
// message and the column too, not only on accepting or refusing a body.
TEST_P(DataV2HolderReading, InOnePass) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body, true), c.expected) << "body: " << c.body;
}

// Named arrays with static storage, because a string literal can't be a template argument and run
// takes the key as one.
constexpr char kAmountKey[] = "amount";
constexpr char kOutcomeIndexKey[] = "outcome_index";

// Without a key, run shows the whole written value; with one, that member alone, so a case about
// one number can expect just "3.0".
constexpr Run kOne = run<read_v2_holder>;
constexpr Run kList = run<read_v2_holder_list>;
constexpr Run kAmount = run<read_v2_holder, kAmountKey>;
constexpr Run kOutcomeIndex = run<read_v2_holder, kOutcomeIndexKey>;

// The order matters: array_text writes these values without their keys, and the array form is
// matched to fields by place. Swap current_price and current_value here and the array still reads,
// both being floats, but 0.6 and 2.1 land in each other's fields and array_form fails. Values are
// raw JSON, so a text carries its own quotes.
constexpr Member kHolder[] = {
    {"amount", "3.5"},
    {"avg_price", "0.4"},
    {"bio", R"("b")"},
    {"current_price", "0.6"},
    {"current_value", "2.1"},
    {"display_username_public", "true"},
    {"entry_cost_usdc", "1.4"},
    {"name", R"("n")"},
    {"outcome_index", "0"},
    {"profile_image", R"("pi")"},
    {"profile_image_optimized", R"("po")"},
    {"proxy_wallet", R"("0xw")"},
    {"pseudonym", R"("ps")"},
    {"realized_pnl", "0.25"},
    {"token_id", R"("77")"},
    {"total_pnl", "0.95"},
    {"unrealized_pnl", "0.7"},
    {"verified", "false"},
};

// Compared as a string, so key order and number spelling count as much as the values do.
const std::string kWritten =
    R"({"amount":3.5,"avg_price":0.4,"bio":"b","current_price":0.6,"current_value":2.1,)"
    R"("display_username_public":true,"entry_cost_usdc":1.4,"name":"n","outcome_index":0,)"
    R"("profile_image":"pi","profile_image_optimized":"po","proxy_wallet":"0xw",)"
    R"("pseudonym":"ps","realized_pnl":0.25,"token_id":"77","total_pnl":0.95,)"
    R"("unrealized_pnl":0.7,"verified":false})";

// With none of the seven figures: all 18 keys still, the figures null.
const std::string kWrittenWithoutFigures =
    R"({"amount":3.5,"avg_price":null,"bio":"b","current_price":null,"current_value":null,)"
    R"("display_username_public":true,"entry_cost_usdc":null,"name":"n","outcome_index":0,)"
    R"("profile_image":"pi","profile_image_optimized":"po","proxy_wallet":"0xw",)"
    R"("pseudonym":"ps","realized_pnl":null,"token_id":"77","total_pnl":null,)"
    R"("unrealized_pnl":null,"verified":false})";

// The members that may be absent or null; the other eleven must be present. One more such member
// also needs a place in kHolder, in both written strings and in the counts of 18.
constexpr std::string_view kFigures[] = {"avg_price",       "current_price", "current_value",
                                         "entry_cost_usdc", "realized_pnl",  "total_pnl",
                                         "unrealized_pnl"};

// Compares contents, letter case included; a key that isn't found counts as required.
bool is_figure(std::string_view key) {
  return std::find(std::begin(kFigures), std::end(kFigures), key) != std::end(kFigures);
}

// A member in `first` takes the place of the one with the same key: two `amount` members would be
// refused as a duplicate, yet the amount_integer case reads 3.0. A key spelled differently
// replaces nothing, so cases using "Amount" or an escaped key drop the plain one themselves.
std::string holder(std::initializer_list<Member> first = {},
                   std::initializer_list<std::string_view> dropped = {}) {
  return object_text(kHolder, first, dropped);
}

// The holder with its seven figures left out.
std::string holder_without_figures() {
  std::vector<Member> required;
  for (const Member& m : kHolder)
    if (!is_figure(m.key)) required.push_back(m);
  return object_text(required);
}

// A missing field is noticed at the closing brace, so on these one-line bodies its column is the
// body's length. The full holder has 343 characters; leaving out bio (10 with its comma) and name
// (11) gives 322, and the first absent field in declared order is the one named. Changing the
// length of a value in kHolder shifts these columns.
std::vector<Case> holder_cases() {
  // The eighteen values take 82 characters, closing bracket included. Text inserted at size() - 1
  // goes just before that bracket: ",0" puts the surplus 0 at column 83, and a lone comma pushes
  // the bracket to 83, so two different errors share a column.
  const std::string full = array_text(kHolder, 18);
  // A copy, since kHolder is constexpr. In the array form null is how a figure is left out,
  // because all 18 places must be filled.
  std::vector<Member> null_figures(std::begin(kHolder), std::end(kHolder));
  for (Member& m : null_figures)
    if (is_figure(m.key)) m.value = "null";
  // Bodies with one member are enough for type errors: a value is checked as it is read, before
  // absent fields are looked for. A repeated key fails at its own closing quote (column 29),
  // before its second value is read, and a first value of null still counts as the field having
  // been given.
  return {
      {"every_member", kOne, holder(), kWritten},
      {"only_the_required_keys", kOne, holder_without_figures(), kWrittenWithoutFigures},
      {"figures_null", kOne, object_text(null_figures), kWrittenWithoutFigures},
      {"array_form", kOne, full, kWritten},
      {"array_form_figures_null", kOne, array_text(null_figures, 18), kWrittenWithoutFigures},
      {"undeclared_nested_members_skipped", kOne,
       holder({{"x", R"({"a":[{"b":[1,2]}]})"}, {"y", "[[[]]]"}}), kWritten},
      {"avg_price_twice_first_null", kOne, R"({"avg_price":null,"avg_price":1})",
       "error: duplicate field `avg_price` at line 1 column 29"},
      {"key_in_other_case_is_undeclared", kOne, holder({{"Amount", "3.5"}}, {"amount"}),
       "error: missing field `amount` at line 1 column 343"},
      {"escaped_key_names_the_field", kAmount, holder({{"\\u0061mount", "9"}}, {"amount"}),
       "9.0"},
      {"amount_integer", kAmount, holder({{"amount", "3"}}), "3.0"},
      {"amount_text", kOne, R"({"amount":"3"})",
       "error: invalid type: string \"3\", expected f64 at line 1 column 13"},
      {"figure_text", kOne, R"({"total_pnl":"1"})",
       "error: invalid type: string \"1\", expected f64 at line 1 column 16"},
      {"amount_null", kOne, R"({"amount":null})",
       "error: invalid type: null, expected f64 at line 1 column 14"},
      {"verified_null", kOne, R"({"verified":null})",
       "error: invalid type: null, expected a boolean at line 1 column 16"},
      {"outcome_index_largest", kOutcomeIndex, holder({{"outcome_index", "4294967295"}}),
       "4294967295"},
      {"outcome_index_above", kOne, R"({"outcome_index":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {"outcome_index_negative", kOne, R"({"outcome_index":-1})",
       "error: invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {"outcome_index_fraction", kOne, R"({"outcome_index":1.0})",
       "error: invalid type: floating point `1.0`, expected u32 at line 1 column 20"},
      {"missing_bio_and_name", kOne, holder({}, {"bio", "name"}),
       "error: missing field `bio` at line 1 column 322"},
      {"empty_object", kOne, "{}", "error: missing field `amount` at line 1 column 2"},
      {"seventeen_values", kOne, array_text(kHolder, 17),
       "error: invalid length 17, expected struct Holder with 18 elements at line 1 column 76"},
      {"empty_array", kOne, "[]",
       "error: invalid length 0, expected struct Holder with 18 elements at line 1 column 2"},
      {"nineteen_values", kOne, std::string(full).insert(full.size() - 1, ",0"),
       "error: trailing characters at line 1 column 83"},
      {"trailing_comma_after_the_last", kOne, std::string(full).insert(full.size() - 1, ","),
       "error: trailing comma at line 1 column 83"},
      {"null", kOne, "null",
       "error: invalid type: null, expected struct Holder at line 1 column 4"},
      {"string", kOne, R"("h")",
       "error: invalid type: string \"h\", expected struct Holder at line 1 column 3"},
  };
}
// The prefix keeps this table's test names apart from those of the list table, which has a case
// named "null" as well.
INSTANTIATE_TEST_SUITE_P(Holder, DataV2HolderReading, ::testing::ValuesIn(holder_cases()),
                         case_name);

std::vector<Case> holder_list_cases() {
  // Its 343 characters explain the column in third_fails: bracket, holder, comma, holder and comma
  // make 689, and the brace closing the empty third holder is character 691. One bad element fails
  // the whole list.
  const std::string one = holder();
  return {
      {"empty", kList, "[]", "[]"},
      {"holders_in_order", kList, "[" + one + "," + holder_without_figures() + "]",
       "[" + kWritten + "," + kWrittenWithoutFigures + "]"},
      {"null", kList, "null", "error: invalid type: null, expected a sequence at line 1 column 4"},
      {"object", kList, one, "error: invalid type: map, expected a sequence at line 1 column 0"},
      {"third_fails", kList, "[" + one + "," + one + ",{}]",
       "error: missing field `amount` at line 1 column 691"},
  };
}
INSTANTIATE_TEST_SUITE_P(HolderList, DataV2HolderReading,
                         ::testing::ValuesIn(holder_list_cases()), case_name);

// Checks the struct itself: an absent figure is an empty optional, while an empty text is a
// present value.
TEST(DataV2HolderReader, FieldsHoldTheReadValues) {
  const std::string body = holder({{"bio", R"("")"}}, {"avg_price"});
  json::Reader r(body);
  auto h = read_v2_holder(r);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->amount, 3.5);
  EXPECT_FALSE(h->avg_price.has_value());
  EXPECT_EQ(h->bio, "");
  EXPECT_EQ(h->current_price, 0.6);
  EXPECT_TRUE(h->display_username_public);
  EXPECT_EQ(h->outcome_index, 0u);
  EXPECT_EQ(h->profile_image_optimized, "po");
  EXPECT_EQ(h->realized_pnl, 0.25);
  EXPECT_EQ(h->token_id, "77");
  EXPECT_FALSE(h->verified);
  // The reader stops right behind the closing brace, having consumed the whole body.
  EXPECT_EQ(r.offset(), body.size());
}

// A float that is not finite is written as null, a required one as well.
TEST(DataV2HolderWriting, FloatsNotFiniteAreNull) {
  Holder h;
  h.amount = std::numeric_limits<double>::infinity();
  h.avg_price = std::numeric_limits<double>::quiet_NaN();
  h.total_pnl = -2;
  h.outcome_index = 4294967295u;
  const json::Value v = json::to_value(h);
  // Such a holder can't be read back, as the reader refuses null for amount.
  EXPECT_EQ(json::to_compact(*v.find("amount")), "null");
  EXPECT_EQ(json::to_compact(*v.find("avg_price")), "null");
  EXPECT_EQ(json::to_compact(*v.find("current_price")), "null");
  EXPECT_EQ(json::to_compact(*v.find("total_pnl")), "-2.0");
  EXPECT_EQ(json::to_compact(*v.find("outcome_index")), "4294967295");
  // Unset and non-finite figures keep their keys, so the written object has all 18.
  EXPECT_EQ(v.as_object().size(), 18u);
}

}  // namespace
}  // namespace veltrane::data::v2
