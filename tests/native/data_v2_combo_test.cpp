// The combo records: a combo position or combo activity row with its legs,
// each leg's market and that market's event. Each case reads one answer
// through a named reader (then written) and in one pass into the value, and
// shows the compact JSON of the record (or of one member), or the error with
// its position.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "data/v2/records/combo.hpp"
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

// A failing case whose error stands on line 1, at the column just past the
// last `through` in the body, or past the body's end when `through` is
// empty.
Case failing(std::string name, Run run, std::string body, std::string_view message,
             std::string_view through = {}) {
  // Without `through` the column is the body's length, that of its last character, where a missing
  // member or a short array is reported. With it, the search runs from the end, so in a list of
  // rows the last matching row is meant, not the first.
  const std::size_t at = through.empty() ? body.size() : body.rfind(through);
  // The search gives a 0-based index, so adding the length of `through` gives the 1-based column
  // of its last character. In `{"event_id":5` the text `"event_id":5` starts at index 1 and is 12
  // long, which makes column 13. The line is fixed at 1, so the body must have no line break
  // before the error. A `through` that is not found yields a text that names the mistake in the
  // case, instead of a column computed from npos.
  std::string expected =
      at == std::string::npos
          ? "bad case: no " + std::string(through) + " in the body"
          : "error: " + std::string(message) + " at line 1 column " +
                std::to_string(through.empty() ? at : at + through.size());
  // The body is moved only here, after `at` and `expected` have been worked out from it.
  return {std::move(name), run, std::move(body), std::move(expected)};
}

// The object of `members` in their order, with the values of `replaced`
// put in place of those of their keys: what the writer makes of a record
// read from the same members (their values already in written form).
std::string written(std::span<const Member> members, std::initializer_list<Member> replaced = {}) {
  // Works on a copy, so the shared tables stay as they are. Only values change: the order stays
  // that of the declaration, which is also the order of the expected text. A key in `replaced`
  // that no member has changes nothing.
  std::vector<Member> out(members.begin(), members.end());
  for (const Member& r : replaced)
    for (Member& m : out)
      if (m.key == r.key) m.value = r.value;
  return object_text(out);
}

// The array form of `members` with one element exchanged. `position` is the 0-based place in
// declaration order and is not checked, so it must be below the size of the table: in kLeg, 6 is
// `leg_resolved_at`. `count` is the number of elements to write, so the full size of the table
// gives a complete record.
std::string with_value(std::span<const Member> members, std::size_t position,
                       std::string_view value, std::size_t count) {
  std::vector<Member> out(members.begin(), members.end());
  out[position].value = value;
  return array_text(out, count);
}

// ---- The members of each record, in declaration order ------------------------
// Every value is given in the form the writer writes it back, so that the
// object of a table is also the written record.

const std::vector<Member> kEvent = {
    {"event_id", R"("e1")"},
    {"event_image", R"("img")"},
    {"event_slug", R"("s")"},
    {"event_title", R"("T")"},
};
// Objects at namespace scope are initialised in the order of their definitions within a file. Each
// text must therefore stand above the table that embeds it: event, market, leg, list of legs, then
// the rows. With kMarket above this line, its `event` would be taken from a string that is not
// constructed yet.
const std::string kEventText = object_text(kEvent);

// The order matters twice: the array form has no keys, so an element's place decides its member,
// and a missing member is named by the first one in this order. Some cases below also use places
// as plain numbers, such as 2 for `event`, and 16 as the count. A new member means changing those
// too.
const std::vector<Member> kMarket = {
    {"category", R"("Sports")"},
    {"end_date", R"("2026-01-01T00:00:00Z")"},
    {"event", kEventText},
    {"group_item_title", R"("G")"},
    {"icon_url", R"("i.png")"},
    {"image_url", R"("m.png")"},
    {"line", "2.5"},
    {"market_id", R"("m1")"},
    {"outcome", R"("Yes")"},
    {"outcomes", R"(["Yes","No"])"},
    {"question", R"("Q?")"},
    {"slug", R"("ms")"},
    {"sports_market_type", R"("moneyline")"},
    {"subcategory", R"("Sub")"},
    {"tags", R"(["a","b"])"},
    {"title", R"("MT")"},
};
const std::string kMarketText = object_text(kMarket);

// Nine members, with `leg_resolved_at` at place 6, which the array cases rely on. It is the only
// member of the leg itself that may be absent or null; `leg_current_price` is a float too, but
// null is an error there.
const std::vector<Member> kLeg = {
    {"leg_condition_id", R"("0xlc")"},
    {"leg_current_price", "0.25"},
    {"leg_index", "0"},
    {"leg_outcome_index", "1"},
    {"leg_outcome_label", R"("Yes")"},
    {"leg_position_id", R"("lp")"},
    {"leg_resolved_at", R"("2026-02-01")"},
    {"leg_status", R"("OPEN")"},
    {"market", kMarketText},
};
const std::string kLegText = object_text(kLeg);
const std::string kLegsText = "[" + kLegText + "]";

// Eleven members. The cases use places 0 and 6 for the two optional floats and 5 for `legs`.
// Because `amount_usdc` is optional, an empty object is reported as missing `block_number`, the
// second member, and not the first.
const std::vector<Member> kActivity = {
    {"amount_usdc", "10.5"},
    {"block_number", "123"},
    {"combo_condition_id", R"("0xcc")"},
    {"combo_position_id", R"("cp")"},
    {"id", R"("a1")"},
    {"legs", kLegsText},
    {"payout_usdc", "2.5"},
    {"proxy_wallet", R"("0xw")"},
    {"timestamp", "1700000000"},
    {"transaction_hash", R"("0xh")"},
    {"type", R"("OPEN")"},
};

// Twenty-two members. Places 7 and 18 are the two optional ones, `first_entry_at_micros` and
// `resolved_at`, and 9 is `legs`. The microsecond values do not fit 32 bits, and the fractions are
// exact in binary, so they can be compared with EXPECT_EQ once read. `realized_payout_usdc` is
// "0.0" because a whole float is written back with its fraction.
const std::vector<Member> kPosition = {
    {"combo_condition_id", R"("0xcc")"},
    {"combo_position_id", R"("cp")"},
    {"current_size", "5.5"},
    {"entry_avg_price_usdc", "0.5"},
    {"entry_cost_usdc", "2.75"},
    {"entry_fees_usdc", "0.125"},
    {"first_entry_at", R"("2026-01-02T03:04:05Z")"},
    {"first_entry_at_micros", "1767323045000000"},
    {"gross_entry_cost_usdc", "2.875"},
    {"legs", kLegsText},
    {"legs_pending", "1"},
    {"legs_resolved", "0"},
    {"legs_total", "1"},
    {"outcome_index", "0"},
    {"outcome_label", R"("Yes")"},
    {"proxy_wallet", R"("0xw")"},
    {"realized_payout_usdc", "0.0"},
    {"redeemable", "false"},
    {"resolved_at", R"("2026-03-01")"},
    {"status", R"("OPEN")"},
    {"updated_at", R"("2026-01-03")"},
    {"updated_at_micros", "1767398400000000"},
};

// The members reversed, with undeclared members of nested values among them.
std::string reversed_with_extras(std::span<const Member> members) {
  // The result is an object whose keys come in the opposite of the declared order, so a reader
  // that expects the next declared key at each step would fail on it. The record read from it must
  // still be written in declared order.
  std::vector<Member> out;
  for (auto m = members.rbegin(); m != members.rend(); ++m) {
    out.push_back(*m);
    // The size is 1 only after the first member, so the undeclared value lands in second place,
    // between declared ones. Its nested arrays and null have to be passed over whole for the next
    // key to be found.
    if (out.size() == 1) out.push_back({"extra", R"({"a":[1,{"b":null}],"c":[[]]})"});
  }
  // This key differs from `leg_index` only in the case of its first letter. If keys were compared
  // without regard to case, a leg would fail here as a duplicate or as a wrong type. It comes
  // last, so skipping also happens directly before the closing brace.
  out.push_back({"Leg_index", R"([{},[{}]])"});
  return object_text(out);
}

// The keys are named arrays because a string literal cannot be a template argument, while an array
// with static storage can.
constexpr char kLineKey[] = "line";
constexpr char kOutcomesKey[] = "outcomes";
constexpr char kTagsKey[] = "tags";
constexpr char kQuestionKey[] = "question";
constexpr char kResolvedKey[] = "leg_resolved_at";
constexpr char kPriceKey[] = "leg_current_price";
constexpr char kIndexKey[] = "leg_index";
constexpr char kAmountKey[] = "amount_usdc";
constexpr char kTypeKey[] = "type";
constexpr char kBlockKey[] = "block_number";
constexpr char kLegsKey[] = "legs";
constexpr char kCurrentSizeKey[] = "current_size";
constexpr char kStatusKey[] = "status";
constexpr char kOutcomeIndexKey[] = "outcome_index";
constexpr char kLegsTotalKey[] = "legs_total";

// A Run is called with a body and a flag for the one-pass way. Built from a reader alone it shows
// the whole record. With a key it shows just that member, which keeps the expected text short:
// kLine gives "2.0" for a market whose `line` is 2. An error is shown in the same form either way,
// since the whole record is still read.
constexpr Run kEventRun = run<read_combo_leg_event>;
constexpr Run kMarketRun = run<read_combo_leg_market>;
constexpr Run kLine = run<read_combo_leg_market, kLineKey>;
constexpr Run kOutcomes = run<read_combo_leg_market, kOutcomesKey>;
constexpr Run kTags = run<read_combo_leg_market, kTagsKey>;
constexpr Run kQuestion = run<read_combo_leg_market, kQuestionKey>;
constexpr Run kLegRun = run<read_combo_leg>;
constexpr Run kResolved = run<read_combo_leg, kResolvedKey>;
constexpr Run kPrice = run<read_combo_leg, kPriceKey>;
constexpr Run kIndex = run<read_combo_leg, kIndexKey>;
constexpr Run kLegList = run<read_combo_leg_list>;
constexpr Run kActivityRun = run<read_combo_activity>;
constexpr Run kActivityList = run<read_combo_activity_list>;
constexpr Run kAmount = run<read_combo_activity, kAmountKey>;
constexpr Run kType = run<read_combo_activity, kTypeKey>;
constexpr Run kBlock = run<read_combo_activity, kBlockKey>;
constexpr Run kActivityLegs = run<read_combo_activity, kLegsKey>;
constexpr Run kPositionRun = run<read_combo_position>;
constexpr Run kPositionList = run<read_combo_position_list>;
constexpr Run kPositionLegs = run<read_combo_position, kLegsKey>;
constexpr Run kCurrentSize = run<read_combo_position, kCurrentSizeKey>;
constexpr Run kStatus = run<read_combo_position, kStatusKey>;
constexpr Run kOutcomeIndex = run<read_combo_position, kOutcomeIndexKey>;
constexpr Run kLegsTotal = run<read_combo_position, kLegsTotalKey>;

// One fixture without state serves the tables of all five groups. Each instantiation adds its own
// prefix, so names such as `every_member` can come back in another table. Within one table a name
// must be unique and made of letters, digits and underscores, as GoogleTest asks of parameter
// names.
class DataV2ComboReading : public ::testing::TestWithParam<Case> {};

// The flag false picks the named reader. Both tests compare with the same expected text, so a new
// case automatically demands that the two ways of reading agree on the value and also on the
// wording and position of the error.
TEST_P(DataV2ComboReading, ByTheNamedReader) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body, false), c.expected) << "body: " << c.body;
}

// The same case with the flag true. If only one of the two tests fails for a case, the two ways of
// reading have drifted apart; if both fail, the expectation or something they share is the place
// to look.
TEST_P(DataV2ComboReading, InOnePass) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body, true), c.expected) << "body: " << c.body;
}

// ---- ComboLegEvent -----------------------------------------------------------------

std::vector<Case> event_cases() {
  // Uses the four whitespace characters of JSON (space, tab, carriage return, line feed) before
  // the object, around the colons and commas and before the closing brace. The result must still
  // be the compact text.
  const std::string ws = " \t\r\n{ \"event_id\" :\t\"e1\" ,\n\"event_image\"\r:\"img\" , "
                         "\"event_slug\":\"s\",\"event_title\":\"T\"\n}";
  return {
      {"every_member", kEventRun, kEventText, kEventText},
      {"any_order_and_undeclared", kEventRun, reversed_with_extras(kEvent), kEventText},
      {"empty_image_kept", kEventRun, object_text(kEvent, {{"event_image", R"("")"}}),
       written(kEvent, {{"event_image", R"("")"}})},
      {"array_form", kEventRun, R"(["e1","img","s","T"])", kEventText},
      {"whitespace_everywhere", kEventRun, ws, kEventText},
      {"escaped_key_matches", kEventRun, object_text(kEvent, {{"event\\u005fid", R"("e1")"}}, {"event_id"}),
       kEventText},
      {"empty_object", kEventRun, "{}", "error: missing field `event_id` at line 1 column 2"},
      {"only_id", kEventRun, R"({"event_id":"a"})",
       "error: missing field `event_image` at line 1 column 16"},
      failing("all_but_title", kEventRun, object_text(kEvent, {}, {"event_title"}),
              "missing field `event_title`"),
      {"missing_on_a_later_line", kEventRun, "{\"event_id\":\"a\",\n\"event_image\":\"b\"\n}",
       "error: missing field `event_slug` at line 3 column 1"},
      failing("duplicate_id_equal", kEventRun,
              object_text(kEvent, {{"event_id", R"("a")"}, {"event_id", R"("a")"}}),
              "duplicate field `event_id`", R"("a","event_id")"),
      {"duplicate_value_never_read", kEventRun, R"({"event_id":"a","event_id":5})",
       "error: duplicate field `event_id` at line 1 column 26"},
      failing("key_in_other_case_is_undeclared", kEventRun,
              object_text(kEvent, {{"Event_id", R"("a")"}}, {"event_id"}),
              "missing field `event_id`"),
      {"id_null", kEventRun, object_text(kEvent, {{"event_id", "null"}}),
       "error: invalid type: null, expected a string at line 1 column 16"},
      {"array_null", kEventRun, R"(["a",null,"c","d"])",
       "error: invalid type: null, expected a string at line 1 column 9"},
      {"id_number", kEventRun, object_text(kEvent, {{"event_id", "5"}}),
       "error: invalid type: integer `5`, expected a string at line 1 column 13"},
      {"array_empty", kEventRun, "[]",
       "error: invalid length 0, expected struct ComboLegEvent with 4 elements at line 1 column 2"},
      {"array_of_3", kEventRun, R"(["a","b","c"])",
       "error: invalid length 3, expected struct ComboLegEvent with 4 elements at line 1 column "
       "13"},
      {"array_of_5", kEventRun, R"(["a","b","c","d","e"])",
       "error: trailing characters at line 1 column 18"},
      {"array_trailing_comma", kEventRun, R"(["a","b","c","d",])",
       "error: trailing comma at line 1 column 18"},
      {"null", kEventRun, "null",
       "error: invalid type: null, expected struct ComboLegEvent at line 1 column 4"},
      {"string", kEventRun, R"("x")",
       "error: invalid type: string \"x\", expected struct ComboLegEvent at line 1 column 3"},
      {"boolean", kEventRun, "true",
       "error: invalid type: boolean `true`, expected struct ComboLegEvent at line 1 column 4"},
      {"number", kEventRun, "-7",
       "error: invalid type: integer `-7`, expected struct ComboLegEvent at line 1 column 2"},
      {"not_a_value", kEventRun, "?", "error: expected value at line 1 column 1"},
      {"missing_colon", kEventRun, R"({"event_id" "a"})",
       "error: expected `:` at line 1 column 13"},
      {"cut_off", kEventRun, R"({"event_id":"a")",
       "error: EOF while parsing an object at line 1 column 15"},
      {"nothing", kEventRun, "  ", "error: EOF while parsing a value at line 1 column 2"},
  };
}
// The cases come from a function, not from a constant table, because their bodies and columns are
// computed from the member tables above.
INSTANTIATE_TEST_SUITE_P(Event, DataV2ComboReading, ::testing::ValuesIn(event_cases()), case_name);

// ---- ComboLegMarket ----------------------------------------------------------------

constexpr std::string_view kMarketOptional[] = {"group_item_title", "line", "outcomes", "question",
                                                "sports_market_type"};

// The members in `first` go to the front of the object and take the place of those with the same
// key; `dropped` leaves members out. Two entries with the same key in `first` therefore make a
// real duplicate, as with `question`. Standing at the front, a changed member is also read before
// the others, so its error comes first.
std::string market(std::initializer_list<Member> first = {},
                   std::initializer_list<std::string_view> dropped = {}) {
  return object_text(kMarket, first, dropped);
}

std::vector<Case> market_cases() {
  // What a market without its optional members is written as. Absent and null give the same
  // record, so one expected text serves the object without the keys, the object with nulls and the
  // array with nulls.
  const std::string no_optional =
      written(kMarket, {{"group_item_title", "null"},
                        {"line", "null"},
                        {"outcomes", "null"},
                        {"question", "null"},
                        {"sports_market_type", "null"}});
  // The nulls are set in a copy of the table, which keeps every member at its place. The copy can
  // then serve for the array form as well, where passing the nulls as `first` members would not
  // do.
  std::vector<Member> nulls = kMarket;
  for (std::string_view key : kMarketOptional)
    for (Member& m : nulls)
      if (m.key == key) m.value = "null";
  // An event may be given as an array even when the market around it is an object: the form is
  // chosen anew at each record. Place 2 is `event`.
  std::vector<Member> event_as_array = kMarket;
  event_as_array[2].value = R"(["e1","img","s","T"])";
  // An error inside the nested event keeps its own text and position, at the event's closing
  // brace, and nothing about the market is added. A null counts as a seen member, so a second
  // `question` after a null one is a duplicate. For the array of 17, the extra element goes in at
  // size minus 1, just before the closing bracket. A float member accepts the integer 2 and shows
  // it as 2.0, but not the text "2".
  return {
      {"every_member", kMarketRun, kMarketText, kMarketText},
      {"any_order_and_undeclared", kMarketRun, reversed_with_extras(kMarket), kMarketText},
      {"required_only", kMarketRun,
       market({}, {"group_item_title", "line", "outcomes", "question", "sports_market_type"}),
       no_optional},
      {"optional_null", kMarketRun, object_text(nulls), no_optional},
      {"event_in_array_form", kMarketRun, object_text(event_as_array), kMarketText},
      {"empty_object", kMarketRun, "{}", "error: missing field `category` at line 1 column 2"},
      failing("category_in_other_case", kMarketRun, market({{"Category", R"("x")"}}, {"category"}),
              "missing field `category`"),
      failing("missing_tags", kMarketRun, market({}, {"tags"}), "missing field `tags`"),
      failing("missing_event_then_title", kMarketRun, market({}, {"event", "title"}),
              "missing field `event`"),
      failing("end_date_null", kMarketRun, market({{"end_date", "null"}}),
              "invalid type: null, expected a string", R"("end_date":null)"),
      failing("event_null", kMarketRun, market({{"event", "null"}}),
              "invalid type: null, expected struct ComboLegEvent", R"("event":null)"),
      failing("event_fails_inside", kMarketRun, market({{"event", R"({"event_id":"a"})"}}),
              "missing field `event_image`", R"("event":{"event_id":"a"})"),
      failing("duplicate_question_null_first", kMarketRun,
              market({{"question", "null"}, {"question", R"("x")"}}), "duplicate field `question`",
              R"(null,"question")"),
      {"array_form", kMarketRun, array_text(kMarket, 16), kMarketText},
      {"array_form_optional_nulls", kMarketRun, array_text(nulls, 16), no_optional},
      {"array_empty", kMarketRun, "[]",
       "error: invalid length 0, expected struct ComboLegMarket with 16 elements at line 1 column "
       "2"},
      failing("array_of_15", kMarketRun, array_text(kMarket, 15),
              "invalid length 15, expected struct ComboLegMarket with 16 elements"),
      failing("array_of_17", kMarketRun,
              array_text(kMarket, 16).insert(array_text(kMarket, 16).size() - 1, R"(,"x")"),
              "trailing characters", R"("MT",")"),
      failing("array_null_first", kMarketRun, with_value(kMarket, 0, "null", 16),
              "invalid type: null, expected a string", "[null"),
      failing("array_null_event", kMarketRun, with_value(kMarket, 2, "null", 16),
              "invalid type: null, expected struct ComboLegEvent", "Z\",null"),
      {"null", kMarketRun, "null",
       "error: invalid type: null, expected struct ComboLegMarket at line 1 column 4"},
      // Lists of texts: `tags` required, `outcomes` optional and kept apart
      // from an empty list.
      {"tags_empty", kTags, market({{"tags", "[]"}}), "[]"},
      failing("tags_null", kTags, market({{"tags", "null"}}),
              "invalid type: null, expected a sequence", R"("tags":null)"),
      failing("tags_element_number", kTags, market({{"tags", R"(["a",1])"}}),
              "invalid type: integer `1`, expected a string", R"("tags":["a",1)"),
      {"outcomes_empty", kOutcomes, market({{"outcomes", "[]"}}), "[]"},
      {"outcomes_null", kOutcomes, market({{"outcomes", "null"}}), "null"},
      {"outcomes_absent", kOutcomes, market({}, {"outcomes"}), "null"},
      failing("outcomes_text", kOutcomes, market({{"outcomes", R"("x")"}}),
              "invalid type: string \"x\", expected a sequence", R"("outcomes":"x")"),
      failing("outcomes_element_null", kOutcomes, market({{"outcomes", "[null]"}}),
              "invalid type: null, expected a string", R"("outcomes":[null)"),
      {"line_integer", kLine, market({{"line", "2"}}), "2.0"},
      {"line_negative", kLine, market({{"line", "-0.5"}}), "-0.5"},
      {"line_zero", kLine, market({{"line", "0"}}), "0.0"},
      failing("line_text", kLine, market({{"line", R"("2")"}}),
              "invalid type: string \"2\", expected f64", R"("line":"2")"),
      {"question_empty", kQuestion, market({{"question", R"("")"}}), R"("")"},
  };
}
INSTANTIATE_TEST_SUITE_P(Market, DataV2ComboReading, ::testing::ValuesIn(market_cases()),
                         case_name);

// ---- ComboLeg and the legs list --------------------------------------------------

std::string leg(std::initializer_list<Member> first = {},
                std::initializer_list<std::string_view> dropped = {}) {
  // Works on the leg's table as market() does on its own. The two can be nested, market() giving
  // the value of the leg's `market`, to change something deeper down.
  return object_text(kLeg, first, dropped);
}

std::vector<Case> leg_cases() {
  const std::string no_resolution = written(kLeg, {{"leg_resolved_at", "null"}});
  // Nine elements, with the market still an object inside. The cases for ten elements and for a
  // trailing comma insert before the last character of this text, and hence look for `"MT"}` in
  // front of it: the end of the market's title and of its object.
  const std::string array_form = array_text(kLeg, 9);
  // Integers must fit 32 bits: 2147483647 passes, 2147483648 is an invalid value. A number with a
  // fraction or exponent is an invalid type even when whole, so 1.0 and 1e0 both fail as `1.0`,
  // and -0 fails as `-0.0`. An object in place of a list fails at column 0, before its brace is
  // taken. In the last case the list ends in broken text, which must not matter: reading stops at
  // the second leg, and its error is the one reported.
  return {
      {"every_member", kLegRun, kLegText, kLegText},
      {"any_order_and_undeclared", kLegRun, reversed_with_extras(kLeg), kLegText},
      {"array_form", kLegRun, array_form, kLegText},
      {"array_form_resolution_null", kLegRun, with_value(kLeg, 6, "null", 9), no_resolution},
      {"resolution_absent", kLegRun, leg({}, {"leg_resolved_at"}), no_resolution},
      {"resolution_null", kResolved, leg({{"leg_resolved_at", "null"}}), "null"},
      {"resolution_empty_kept", kResolved, leg({{"leg_resolved_at", R"("")"}}), R"("")"},
      {"empty_object", kLegRun, "{}", "error: missing field `leg_condition_id` at line 1 column 2"},
      failing("without_status_and_market", kLegRun, leg({}, {"leg_status", "market"}),
              "missing field `leg_status`"),
      failing("without_market", kLegRun, leg({}, {"market"}), "missing field `market`"),
      failing("duplicate_index_equal", kLegRun, leg({{"leg_index", "0"}, {"leg_index", "0"}}),
              "duplicate field `leg_index`", R"("leg_index":0,"leg_index")"),
      failing("duplicate_resolution_null_first", kLegRun,
              leg({{"leg_resolved_at", "null"}, {"leg_resolved_at", R"("x")"}}),
              "duplicate field `leg_resolved_at`", R"(null,"leg_resolved_at")"),
      failing("status_null", kLegRun, leg({{"leg_status", "null"}}),
              "invalid type: null, expected a string", R"("leg_status":null)"),
      failing("market_null", kLegRun, leg({{"market", "null"}}),
              "invalid type: null, expected struct ComboLegMarket", R"("market":null)"),
      failing("market_fails_inside", kLegRun, leg({{"market", "{}"}}),
              "missing field `category`", R"("market":{})"),
      {"price_integer", kPrice, leg({{"leg_current_price", "1"}}), "1.0"},
      failing("price_text", kPrice, leg({{"leg_current_price", R"("1")"}}),
              "invalid type: string \"1\", expected f64", R"("leg_current_price":"1")"),
      failing("price_null", kPrice, leg({{"leg_current_price", "null"}}),
              "invalid type: null, expected f64", R"("leg_current_price":null)"),
      {"index_negative", kIndex, leg({{"leg_index", "-1"}}), "-1"},
      {"index_largest", kIndex, leg({{"leg_index", "2147483647"}}), "2147483647"},
      {"index_smallest", kIndex, leg({{"leg_index", "-2147483648"}}), "-2147483648"},
      failing("index_above", kIndex, leg({{"leg_index", "2147483648"}}),
              "invalid value: integer `2147483648`, expected i32", R"("leg_index":2147483648)"),
      failing("index_below", kIndex, leg({{"leg_index", "-2147483649"}}),
              "invalid value: integer `-2147483649`, expected i32", R"("leg_index":-2147483649)"),
      failing("index_fraction", kIndex, leg({{"leg_index", "1.0"}}),
              "invalid type: floating point `1.0`, expected i32", R"("leg_index":1.0)"),
      failing("index_exponent", kIndex, leg({{"leg_index", "1e0"}}),
              "invalid type: floating point `1.0`, expected i32", R"("leg_index":1e0)"),
      failing("index_negative_zero", kIndex, leg({{"leg_index", "-0"}}),
              "invalid type: floating point `-0.0`, expected i32", R"("leg_index":-0)"),
      failing("outcome_index_null", kLegRun, leg({{"leg_outcome_index", "null"}}),
              "invalid type: null, expected i32", R"("leg_outcome_index":null)"),
      {"array_empty", kLegRun, "[]",
       "error: invalid length 0, expected struct ComboLeg with 9 elements at line 1 column 2"},
      failing("array_of_8", kLegRun, array_text(kLeg, 8),
              "invalid length 8, expected struct ComboLeg with 9 elements"),
      failing("array_of_10", kLegRun, std::string(array_form).insert(array_form.size() - 1, ",1"),
              "trailing characters", R"("MT"},1)"),
      failing("array_trailing_comma", kLegRun,
              std::string(array_form).insert(array_form.size() - 1, ","), "trailing comma",
              R"("MT"},])"),
      {"null", kLegRun, "null",
       "error: invalid type: null, expected struct ComboLeg at line 1 column 4"},
      // The legs list.
      {"list_empty", kLegList, "[]", "[]"},
      {"list_with_spaces", kLegList, " [ \n ] ", "[]"},
      {"list_mixed_forms", kLegList, "[" + kLegText + "," + array_form + "]",
       "[" + kLegText + "," + kLegText + "]"},
      {"list_null", kLegList, "null",
       "error: invalid type: null, expected a sequence at line 1 column 4"},
      {"list_object", kLegList, "{}", "error: invalid type: map, expected a sequence at line 1 column 0"},
      {"list_element_null", kLegList, "[null]",
       "error: invalid type: null, expected struct ComboLeg at line 1 column 5"},
      failing("list_second_without_market", kLegList,
              "[" + kLegText + "," + leg({}, {"market"}) + ",{\"broken\"]", "missing field `market`",
              "OPEN\"}"),
  };
}
INSTANTIATE_TEST_SUITE_P(Leg, DataV2ComboReading, ::testing::ValuesIn(leg_cases()), case_name);

// ---- ComboActivity ---------------------------------------------------------------

std::string activity(std::initializer_list<Member> first = {},
                     std::initializer_list<std::string_view> dropped = {}) {
  return object_text(kActivity, first, dropped);
}

std::vector<Case> activity_cases() {
  // Serves as a body and as the expected text, which works because the tables hold their values in
  // written form.
  const std::string full = object_text(kActivity);
  const std::string array_form = array_text(kActivity, 11);
  // Both floats are optional, and their absence must show as null in the written row, not as 0.0
  // and not as a left-out key.
  const std::string no_floats =
      written(kActivity, {{"amount_usdc", "null"}, {"payout_usdc", "null"}});
  std::vector<Member> legs_as_arrays = kActivity;
  // Kept in a named string in this scope, so that the text lives as long as the table whose member
  // is set from it.
  const std::string leg_arrays = "[" + array_text(kLeg, 9) + "]";
  legs_as_arrays[5].value = leg_arrays;
  // The array form uses no keys, so the nulls at places 0 and 6 can have empty ones. `nul1` fails
  // at the character that breaks the word, not at its start. 9223372036854775808 is one above the
  // largest 64-bit signed integer. `type` is kept as plain text, so an unknown or empty kind is
  // not an error. In the list of three rows, only the last `"OPEN"}` is meant: legs have a comma
  // after that text, and `failing` searches from the end.
  return {
      {"every_member", kActivityRun, full, full},
      {"any_order_and_undeclared", kActivityRun, reversed_with_extras(kActivity), full},
      {"legs_in_array_form", kActivityRun, object_text(legs_as_arrays), full},
      {"no_floats", kActivityRun, activity({}, {"amount_usdc", "payout_usdc"}), no_floats},
      {"array_form", kActivityRun, array_form, full},
      {"array_form_floats_null", kActivityRun,
       array_text(std::vector<Member>{{"", "null"}, kActivity[1], kActivity[2], kActivity[3],
                                      kActivity[4], kActivity[5], {"", "null"}, kActivity[7],
                                      kActivity[8], kActivity[9], kActivity[10]},
                  11),
       no_floats},
      {"amount_null", kAmount, activity({{"amount_usdc", "null"}}), "null"},
      {"amount_integer", kAmount, activity({{"amount_usdc", "5"}}), "5.0"},
      failing("amount_text", kAmount, activity({{"amount_usdc", R"("5")"}}),
              "invalid type: string \"5\", expected f64", R"("amount_usdc":"5")"),
      failing("amount_misspelt_null", kAmount, activity({{"amount_usdc", "nul1"}}),
              "expected ident", R"("amount_usdc":nul1)"),
      failing("amount_null_then_number", kActivityRun,
              activity({{"amount_usdc", "null"}, {"amount_usdc", "5"}}),
              "duplicate field `amount_usdc`", R"(null,"amount_usdc")"),
      {"empty_object", kActivityRun, "{}",
       "error: missing field `block_number` at line 1 column 2"},
      failing("without_id_and_type", kActivityRun, activity({}, {"id", "type"}),
              "missing field `id`"),
      failing("without_legs", kActivityRun, activity({}, {"legs"}), "missing field `legs`"),
      failing("type_in_other_case", kActivityRun, activity({{"Type", R"("OPEN")"}}, {"type"}),
              "missing field `type`"),
      {"legs_empty", kActivityLegs, activity({{"legs", "[]"}}), "[]"},
      failing("legs_null", kActivityRun, activity({{"legs", "null"}}),
              "invalid type: null, expected a sequence", R"("legs":null)"),
      failing("leg_fails_inside", kActivityRun, activity({{"legs", "[[]]"}}),
              "invalid length 0, expected struct ComboLeg with 9 elements", R"("legs":[[])"),
      {"type_unknown_kept", kType, activity({{"type", R"("NEW_KIND")"}}), R"("NEW_KIND")"},
      {"type_empty_kept", kType, activity({{"type", R"("")"}}), R"("")"},
      {"block_negative", kBlock, activity({{"block_number", "-1"}}), "-1"},
      failing("block_above", kBlock, activity({{"block_number", "9223372036854775808"}}),
              "invalid value: integer `9223372036854775808`, expected i64",
              R"("block_number":9223372036854775808)"),
      failing("block_negative_zero", kBlock, activity({{"block_number", "-0"}}),
              "invalid type: floating point `-0.0`, expected i64", R"("block_number":-0)"),
      failing("timestamp_fraction", kActivityRun, activity({{"timestamp", "1.0"}}),
              "invalid type: floating point `1.0`, expected i64", R"("timestamp":1.0)"),
      failing("timestamp_digits_text", kActivityRun, activity({{"timestamp", R"("123")"}}),
              "invalid type: string \"123\", expected i64", R"("timestamp":"123")"),
      failing("id_number", kActivityRun, activity({{"id", "7"}}),
              "invalid type: integer `7`, expected a string", R"("id":7)"),
      failing("array_of_10", kActivityRun, array_text(kActivity, 10),
              "invalid length 10, expected struct ComboActivity with 11 elements"),
      failing("array_of_12", kActivityRun,
              std::string(array_form).insert(array_form.size() - 1, ",0"), "trailing characters",
              R"("OPEN",0)"),
      {"null", kActivityRun, "null",
       "error: invalid type: null, expected struct ComboActivity at line 1 column 4"},
      {"string", kActivityRun, R"("row")",
       "error: invalid type: string \"row\", expected struct ComboActivity at line 1 column 5"},
      // The rows of a page.
      {"list_empty", kActivityList, "[]", "[]"},
      {"list_mixed_forms", kActivityList, "[" + full + "," + array_form + "]",
       "[" + full + "," + full + "]"},
      {"list_object", kActivityList, "{}",
       "error: invalid type: map, expected a sequence at line 1 column 0"},
      {"list_row_null", kActivityList, "[null]",
       "error: invalid type: null, expected struct ComboActivity at line 1 column 5"},
      failing("list_third_fails", kActivityList,
              "[" + full + "," + full + "," + activity({}, {"proxy_wallet"}) + "]",
              "missing field `proxy_wallet`", "\"OPEN\"}"),
  };
}
INSTANTIATE_TEST_SUITE_P(Activity, DataV2ComboReading, ::testing::ValuesIn(activity_cases()),
                         case_name);

// ---- ComboPosition ---------------------------------------------------------------

std::string position(std::initializer_list<Member> first = {},
                     std::initializer_list<std::string_view> dropped = {}) {
  // Changes to the position's table, with the same rules for `first` and `dropped` as in market().
  return object_text(kPosition, first, dropped);
}

std::vector<Case> position_cases() {
  const std::string full = object_text(kPosition);
  const std::string array_form = array_text(kPosition, 22);
  // Only these two members may be missing. `updated_at_micros` looks like `first_entry_at_micros`
  // but is required, and a case in the table checks that null is refused for it.
  const std::string no_optional =
      written(kPosition, {{"first_entry_at_micros", "null"}, {"resolved_at", "null"}});
  // Places 7 and 18 are `first_entry_at_micros` and `resolved_at`. Set by place, the nulls keep
  // all 22 elements where the array form needs them.
  std::vector<Member> nulls = kPosition;
  nulls[7].value = "null";
  nulls[18].value = "null";
  std::vector<Member> leg_in_array_form = kPosition;
  const std::string leg_arrays = "[" + array_text(kLeg, 9) + "]";
  // Place 9 is `legs`. The list has one leg, written as an array, inside a position written as an
  // object; the result must equal that of the plain object.
  leg_in_array_form[9].value = leg_arrays;
  // The range depends on the member: `outcome_index` is unsigned, so -1 fails and 4294967295
  // passes, while `legs_total` is signed and 2147483648 is already too large. `legs_total` is not
  // compared with the list, so an empty list with a total of 3 is read. The texts with 400000000
  // are the tail of the last member, 1767398400000000, and so find the end of a row.
  return {
      {"every_member", kPositionRun, full, full},
      {"any_order_and_undeclared", kPositionRun, reversed_with_extras(kPosition), full},
      {"leg_in_array_form", kPositionRun, object_text(leg_in_array_form), full},
      {"optional_absent", kPositionRun,
       position({}, {"first_entry_at_micros", "resolved_at"}), no_optional},
      {"optional_null", kPositionRun, object_text(nulls), no_optional},
      {"array_form", kPositionRun, array_form, full},
      {"array_form_optional_null", kPositionRun, array_text(nulls, 22), no_optional},
      {"empty_object", kPositionRun, "{}",
       "error: missing field `combo_condition_id` at line 1 column 2"},
      failing("without_condition_and_status", kPositionRun,
              position({}, {"combo_condition_id", "status"}), "missing field `combo_condition_id`"),
      failing("without_legs", kPositionRun, position({}, {"legs"}), "missing field `legs`"),
      failing("status_in_other_case", kPositionRun,
              position({{"Status", R"("OPEN")"}}, {"status"}), "missing field `status`"),
      failing("resolved_twice_null_first", kPositionRun,
              position({{"resolved_at", "null"}, {"resolved_at", R"("x")"}}),
              "duplicate field `resolved_at`", R"(null,"resolved_at")"),
      {"legs_empty_whatever_the_total", kPositionLegs,
       position({{"legs", "[]"}, {"legs_total", "3"}}), "[]"},
      failing("legs_null", kPositionRun, position({{"legs", "null"}}),
              "invalid type: null, expected a sequence", R"("legs":null)"),
      {"status_unknown_kept", kStatus, position({{"status", R"("settling soon")"}}),
       R"("settling soon")"},
      failing("outcome_index_negative", kOutcomeIndex, position({{"outcome_index", "-1"}}),
              "invalid value: integer `-1`, expected u32", R"("outcome_index":-1)"),
      {"outcome_index_largest", kOutcomeIndex, position({{"outcome_index", "4294967295"}}),
       "4294967295"},
      failing("legs_total_above", kLegsTotal, position({{"legs_total", "2147483648"}}),
              "invalid value: integer `2147483648`, expected i32", R"("legs_total":2147483648)"),
      failing("legs_total_float", kLegsTotal, position({{"legs_total", "3.0"}}),
              "invalid type: floating point `3.0`, expected i32", R"("legs_total":3.0)"),
      {"current_size_integer", kCurrentSize, position({{"current_size", "5"}}), "5.0"},
      failing("current_size_text", kCurrentSize, position({{"current_size", R"("5")"}}),
              "invalid type: string \"5\", expected f64", R"("current_size":"5")"),
      failing("current_size_null", kCurrentSize, position({{"current_size", "null"}}),
              "invalid type: null, expected f64", R"("current_size":null)"),
      failing("redeemable_text", kPositionRun, position({{"redeemable", R"("true")"}}),
              "invalid type: string \"true\", expected a boolean", R"("redeemable":"true")"),
      failing("micros_null_required", kPositionRun, position({{"updated_at_micros", "null"}}),
              "invalid type: null, expected i64", R"("updated_at_micros":null)"),
      {"array_empty", kPositionRun, "[]",
       "error: invalid length 0, expected struct ComboPosition with 22 elements at line 1 column "
       "2"},
      failing("array_of_3", kPositionRun, array_text(kPosition, 3),
              "invalid length 3, expected struct ComboPosition with 22 elements"),
      failing("array_of_21", kPositionRun, array_text(kPosition, 21),
              "invalid length 21, expected struct ComboPosition with 22 elements"),
      failing("array_of_23", kPositionRun,
              std::string(array_form).insert(array_form.size() - 1, ",0"), "trailing characters",
              "400000000,0"),
      failing("array_trailing_comma", kPositionRun,
              std::string(array_form).insert(array_form.size() - 1, ","), "trailing comma",
              "400000000,]"),
      {"null", kPositionRun, "null",
       "error: invalid type: null, expected struct ComboPosition at line 1 column 4"},
      // The rows of a page.
      {"list_empty", kPositionList, "[]", "[]"},
      {"list_of_two", kPositionList, "[" + full + ",\n" + array_form + "]",
       "[" + full + "," + full + "]"},
      failing("list_third_without_wallet", kPositionList,
              "[" + full + "," + full + "," + position({}, {"proxy_wallet"}) + "]",
              "missing field `proxy_wallet`", "400000000}"),
      {"list_text", kPositionList, R"("rows")",
       "error: invalid type: string \"rows\", expected a sequence at line 1 column 6"},
  };
}
INSTANTIATE_TEST_SUITE_P(Position, DataV2ComboReading, ::testing::ValuesIn(position_cases()),
                         case_name);

// ---- Beyond the tables ---------------------------------------------------------------

TEST(DataV2ComboReader, StopsJustAfterTheRecord) {
  const std::string row = object_text(kPosition);
  // Two spaces in front and text behind that is no valid JSON on its own. The reader must take the
  // first and leave the second alone.
  const std::string body = "  " + row + " ,rest";
  json::Reader r(body);
  auto p = read_combo_position(r);
  ASSERT_TRUE(p) << p.error().text();
  // The offset is that of the character after the closing brace: 2 for the spaces plus the length
  // of the row. The space before the comma is not taken. A caller that reads several values from
  // one text, as the nesting test below does, depends on this.
  EXPECT_EQ(r.offset(), 2 + row.size());
}

TEST(DataV2ComboReader, FieldsHoldTheReadValues) {
  // The two optional members are left empty in different ways, one by null and one by leaving out
  // its key. The legs are given once as an object and once as an array, and the checks below look
  // at the second, so the nested values come through the array form.
  const std::string body = object_text(
      kPosition, {{"resolved_at", "null"}, {"legs", "[" + kLegText + "," + array_text(kLeg, 9) + "]"}},
      {"first_entry_at_micros"});
  json::Reader r(body);
  auto p = read_combo_position(r);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->combo_condition_id, "0xcc");
  EXPECT_EQ(p->current_size, 5.5);
  // Checks the field itself, which the written text cannot do: there, an absent number and a float
  // that is not finite both show as null.
  EXPECT_FALSE(p->first_entry_at_micros.has_value());
  EXPECT_FALSE(p->resolved_at.has_value());
  EXPECT_EQ(p->legs_pending, 1);
  EXPECT_EQ(p->outcome_index, 0u);
  EXPECT_FALSE(p->redeemable);
  EXPECT_EQ(p->updated_at_micros, 1767398400000000);
  ASSERT_EQ(p->legs.size(), 2u);
  const ComboLeg& l = p->legs[1];
  EXPECT_EQ(l.leg_current_price, 0.25);
  EXPECT_EQ(l.leg_outcome_index, 1);
  EXPECT_EQ(l.leg_resolved_at, std::optional<std::string>("2026-02-01"));
  EXPECT_EQ(l.market.line, std::optional<double>(2.5));
  EXPECT_EQ(l.market.outcomes, (std::optional<std::vector<std::string>>({"Yes", "No"})));
  EXPECT_EQ(l.market.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(l.market.event.event_slug, "s");

  // Changes three levels at once: the row loses `amount_usdc`, and the market inside its leg loses
  // `line` and gets an empty `outcomes`. The values around them must not be affected.
  const std::string sparse = object_text(
      kActivity, {{"legs", "[" + leg({{"market", market({{"outcomes", "[]"}}, {"line"})}}) + "]"}},
      {"amount_usdc"});
  json::Reader r2(sparse);
  auto a = read_combo_activity(r2);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_FALSE(a->amount_usdc.has_value());
  EXPECT_EQ(a->payout_usdc, std::optional<double>(2.5));
  EXPECT_EQ(a->block_number, 123);
  EXPECT_EQ(a->type, "OPEN");
  ASSERT_EQ(a->legs.size(), 1u);
  EXPECT_FALSE(a->legs[0].market.line.has_value());
  // An empty list is a value of its own: the optional is set and its vector is empty. An assertion
  // stops the test here, since the next line reads through the optional.
  ASSERT_TRUE(a->legs[0].market.outcomes.has_value());
  EXPECT_TRUE(a->legs[0].market.outcomes->empty());
}

// Records and texts are copies: they outlive the answer text.
TEST(DataV2ComboReader, RecordsOutliveTheAnswer) {
  // Declared outside the block, so that the rows are looked at after the body, the reader and the
  // result are gone.
  std::vector<ComboActivity> kept;
  {
    std::string body =
        "[" + object_text(kActivity, {{"type", R"("esc\u0041ped")"}}) + "]";
    json::Reader r(body);
    auto list = read_combo_activity_list(r);
    ASSERT_TRUE(list) << list.error().text();
    kept = std::move(*list);
    // Overwriting the body before it is freed makes a wrongly kept reference visible: it would
    // show z's, whereas freed memory might by chance still hold the right text.
    std::fill(body.begin(), body.end(), 'z');
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].type, "escAped");
  ASSERT_EQ(kept[0].legs.size(), 1u);
  EXPECT_EQ(kept[0].legs[0].market.event.event_title, "T");
  EXPECT_EQ(kept[0].legs[0].market.tags.back(), "b");
}

// The reader's levels taken by hand stand for the page around the rows.
template <auto ReadFn>
std::string read_with_levels_taken(int taken, const std::string& body) {
  json::Reader r(body);
  // Each successful enter() takes one level, and none is given back here, so the record has to do
  // with what is left. The text returned when the levels run out equals no expected one, so a
  // wrong count in a test shows up as its own failure.
  for (int i = 0; i < taken; ++i)
    if (!r.enter()) return "no level left to take";
  auto read = ReadFn(r);
  return read ? "read" : "error: " + read.error().text();
}

// A list of rows goes six levels deep (list, row, legs, leg, market, event
// or a market's list of texts); 127 levels can be taken in all.
TEST(DataV2ComboNesting, ListOfRowsTakesSixLevels) {
  // The row has one leg, which is enough, because depth counts nested values and not their number.
  // 121 levels taken and 6 needed make exactly 127.
  const std::string rows = "[" + object_text(kPosition) + "]";
  EXPECT_EQ(read_with_levels_taken<read_combo_position_list>(121, rows), "read");
  // `"event":{` is 9 characters long, so its 0-based index plus 9 is the 1-based column of the
  // opening brace. With 122 levels taken the sixth is one too many, and `event` is the first value
  // at that depth, as it comes before `outcomes` and `tags`.
  const std::size_t event_at = rows.find(R"("event":{)") + 9;
  EXPECT_EQ(read_with_levels_taken<read_combo_position_list>(122, rows),
            "error: recursion limit exceeded at line 1 column " + std::to_string(event_at));
  const std::string activity_rows = "[" + object_text(kActivity) + "]";
  EXPECT_EQ(read_with_levels_taken<read_combo_activity_list>(121, activity_rows), "read");
  // The first 33 characters end with the "a" of "at", so the kind of error is compared and the
  // position is left out.
  EXPECT_EQ(read_with_levels_taken<read_combo_activity_list>(122, activity_rows).substr(0, 33),
            "error: recursion limit exceeded a");
}

// The levels are given back after each row, also after a failed one.
TEST(DataV2ComboNesting, LevelsComeBackAfterEachRow) {
  // With 121 levels taken, a single row uses up the remaining 6. If a row kept even one of them,
  // the second row would already fail; 200 rows also show that nothing adds up over a long list.
  std::string many = "[";
  for (int i = 0; i < 200; ++i) many += (i ? "," : "") + object_text(kActivity);
  many += "]";
  EXPECT_EQ(read_with_levels_taken<read_combo_activity_list>(121, many), "read");

  // One level left: a failed record gives it back for the next one.
  const std::string two = R"({"event_id":"a"} )" + kEventText;
  json::Reader r(two);
  // 126 of the 127 levels are taken, which leaves just the one that an event needs for its own
  // object.
  for (int i = 0; i < 126; ++i) ASSERT_TRUE(r.enter());
  auto failed = read_combo_leg_event(r);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "missing field `event_image` at line 1 column 16");
  // Were the level not given back on failure, this read would end with the recursion limit error
  // instead of the second event.
  auto next = read_combo_leg_event(r);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->event_id, "e1");
}

TEST(DataV2ComboNesting, SkippedValueOfAnyDepthIsPassedOver) {
  // 5000 levels are far beyond the 127 that can be taken, so a skipped value must not be counted
  // against that limit. The value is well-formed; only its depth is unusual.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // The deep value stands once in the leg and once in the market, there also inside an object, so
  // skipping is checked at two levels of records. Neither undeclared member may show up in the
  // written leg.
  const std::string body = object_text(
      kLeg, {{"other", deep}, {"market", market({{"more", "{\"a\":" + deep + "}"}})}});
  for (bool one_pass : {false, true}) EXPECT_EQ(kLegRun(body, one_pass), kLegText);
}

// ---- Writing ---------------------------------------------------------------------------

ComboLeg sample_leg() {
  // The optional members and `tags` are left untouched, so the writer has to show them as null and
  // as an empty list. The texts of the market are written out again in kSampleMarket, and a change
  // to one must be made in the other.
  ComboLeg l;
  l.leg_condition_id = "c";
  l.leg_current_price = 0.5;
  l.leg_index = 2;
  l.leg_outcome_index = 0;
  l.leg_outcome_label = "";
  l.leg_position_id = "p";
  l.leg_status = "S";
  l.market.category = "cat";
  l.market.end_date = "d";
  // Filled by position in declared order: id, image, slug, title. The empty image has to be
  // written as an empty text, not as null.
  l.market.event = {"1", "", "es", "et"};
  l.market.icon_url = "i";
  l.market.image_url = "m";
  l.market.market_id = "7";
  l.market.outcome = "No";
  l.market.slug = "sl";
  l.market.subcategory = "sub";
  l.market.title = " t ";
  return l;
}

// The written market of sample_leg(). Its absent members must appear as null, because the rows
// below replace these parts to build their own expected texts.
constexpr char kSampleMarket[] =
    R"({"category":"cat","end_date":"d","event":{"event_id":"1","event_image":"",)"
    R"("event_slug":"es","event_title":"et"},"group_item_title":null,"icon_url":"i",)"
    R"("image_url":"m","line":null,"market_id":"7","outcome":"No","outcomes":null,)"
    R"("question":null,"slug":"sl","sports_market_type":null,"subcategory":"sub","tags":[],)"
    R"("title":" t "})";

// Every member is written, absent values and floats that are not finite as
// null; integers take the unsigned kind unless negative.
TEST(DataV2ComboWriter, LegObjectHoldsEveryMember) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // One leg per row: the values to put into sample_leg() and the full text expected. An empty
  // optional stands for an absent member, which is not the same as one that holds NaN or an empty
  // text.
  struct Row {
    const char* name;
    double price;
    std::int32_t index;
    std::int32_t outcome_index;
    std::optional<double> line;
    std::optional<std::vector<std::string>> outcomes;
    std::optional<std::string> resolved;
    std::string expected;
  };
  // Takes the numbers as text, already in the form expected, so that the expectation does not
  // depend on how a number is formatted here.
  auto leg_text = [](std::string_view price, std::string_view index, std::string_view outcome,
                     std::string_view resolved, std::string market) {
    return R"({"leg_condition_id":"c","leg_current_price":)" + std::string(price) +
           R"(,"leg_index":)" + std::string(index) + R"(,"leg_outcome_index":)" +
           std::string(outcome) + R"(,"leg_outcome_label":"","leg_position_id":"p",)"
           R"("leg_resolved_at":)" + std::string(resolved) + R"(,"leg_status":"S","market":)" +
           market + "}";
  };
  // Replaces the first place where `from` occurs. It has to occur: std::string::replace throws
  // std::out_of_range for a position of npos, so a misspelt text ends the test instead of passing
  // unnoticed.
  auto with = [](std::string_view from, std::string_view to) {
    std::string m = kSampleMarket;
    m.replace(m.find(from), from.size(), to);
    return m;
  };
  // A price of 3.0 must stay "3.0", since "3" would be read back as an integer by other readers. A
  // NaN or infinite `line` gives the same text as an absent one. The last row has a quote and a
  // line feed, which are escaped, and a two-byte UTF-8 letter, which is written as it is.
  const std::vector<Row> rows = {
      {"plain", 0.5, 2, 0, {}, {}, {}, leg_text("0.5", "2", "0", "null", kSampleMarket)},
      {"nan_price", nan, 2, 0, {}, {}, {}, leg_text("null", "2", "0", "null", kSampleMarket)},
      {"infinite_price", inf, 2, 0, {}, {}, {}, leg_text("null", "2", "0", "null", kSampleMarket)},
      {"negative_infinite_price", -inf, 2, 0, {}, {}, {},
       leg_text("null", "2", "0", "null", kSampleMarket)},
      {"whole_price_stays_float", 3.0, 2, 0, {}, {}, {},
       leg_text("3.0", "2", "0", "null", kSampleMarket)},
      {"negative_indexes", 0.5, -1, -2147483648, {}, {}, {},
       leg_text("0.5", "-1", "-2147483648", "null", kSampleMarket)},
      {"line_zero", 0.5, 2, 0, 0.0, {}, {},
       leg_text("0.5", "2", "0", "null", with(R"("line":null)", R"("line":0.0)"))},
      {"line_nan", 0.5, 2, 0, nan, {}, {}, leg_text("0.5", "2", "0", "null", kSampleMarket)},
      {"line_infinite", 0.5, 2, 0, -inf, {}, {}, leg_text("0.5", "2", "0", "null", kSampleMarket)},
      {"outcomes_empty", 0.5, 2, 0, {}, std::vector<std::string>{}, {},
       leg_text("0.5", "2", "0", "null", with(R"("outcomes":null)", R"("outcomes":[])"))},
      {"outcomes_in_order", 0.5, 2, 0, {}, std::vector<std::string>{"b", "a", ""}, {},
       leg_text("0.5", "2", "0", "null",
                with(R"("outcomes":null)", R"("outcomes":["b","a",""])"))},
      {"resolved_empty_text", 0.5, 2, 0, {}, {}, std::string(),
       leg_text("0.5", "2", "0", R"("")", kSampleMarket)},
      {"resolved_text_escaped", 0.5, 2, 0, {}, {}, std::string("a\"\n\xc3\xa9"),
       leg_text("0.5", "2", "0", "\"a\\\"\\n\xc3\xa9\"", kSampleMarket)},
  };
  for (const Row& row : rows) {
    ComboLeg l = sample_leg();
    l.leg_current_price = row.price;
    l.leg_index = row.index;
    l.leg_outcome_index = row.outcome_index;
    l.market.line = row.line;
    l.market.outcomes = row.outcomes;
    l.leg_resolved_at = row.resolved;
    const json::Value v = json::to_value(l);
    EXPECT_EQ(json::to_compact(v), row.expected) << row.name;
    // The kind is checked besides the text, because the digits alone do not tell the two integer
    // kinds apart: index 2 must be UInt and -1 must be Int, though the field is signed in both
    // cases.
    EXPECT_EQ(v.find("leg_index")->kind(), row.index < 0 ? json::Kind::Int : json::Kind::UInt)
        << row.name;
    // Limited to finite values, since NaN and infinity become null and have no Float kind. What
    // remains is the row with 0.0, where a whole number must not turn into an integer.
    if (row.line && std::isfinite(*row.line))
      EXPECT_EQ(v.find("market")->find("line")->kind(), json::Kind::Float) << row.name;
  }
}

// The legs of a row: an array in list order, empty when there are none.
TEST(DataV2ComboWriter, RowsWriteTheirLegsInOrder) {
  // Nothing else is set, so the expected text also fixes what a new row starts with: zero for the
  // two numbers, empty texts, no legs and no amounts.
  ComboActivity a;
  a.type = "";
  EXPECT_EQ(json::to_compact(json::to_value(a)),
            R"({"amount_usdc":null,"block_number":0,"combo_condition_id":"",)"
            R"("combo_position_id":"","id":"","legs":[],"payout_usdc":null,"proxy_wallet":"",)"
            R"("timestamp":0,"transaction_hash":"","type":""})");
  ComboLeg first = sample_leg();
  ComboLeg second = sample_leg();
  // The second leg gets a smaller index than the first, which has 2. Sorting the legs by index
  // would change the order and fail the checks below.
  second.leg_index = 0;
  second.leg_condition_id = "second";
  // The first leg comes twice, so dropping equal legs would show as a list of two.
  a.legs = {first, second, first};
  a.amount_usdc = std::numeric_limits<double>::infinity();
  a.block_number = -3;
  const json::Value v = json::to_value(a);
  EXPECT_EQ(v.find("amount_usdc")->kind(), json::Kind::Null);
  EXPECT_EQ(json::to_compact(*v.find("block_number")), "-3");
  const json::ArrayView legs = v.find("legs")->as_array();
  ASSERT_EQ(legs.size(), 3u);
  EXPECT_EQ(json::to_compact(legs[0]), json::to_compact(json::to_value(first)));
  EXPECT_EQ(json::to_compact(*legs[1].find("leg_condition_id")), R"("second")");
  EXPECT_EQ(json::to_compact(legs[2]), json::to_compact(json::to_value(first)));

  ComboPosition p;
  p.legs = {second};
  // The largest unsigned 32-bit value: passing through a signed 32-bit type on the way out would
  // give -1 and the Int kind.
  p.outcome_index = 4294967295u;
  p.first_entry_at_micros = -5;
  p.current_size = std::numeric_limits<double>::quiet_NaN();
  const json::Value pv = json::to_value(p);
  // Compares the keys alone, in order, with the table that the reading cases use. This ties the
  // written order to the order of the array form, and a member added to only one side fails here.
  std::vector<std::string> keys;
  for (const json::MemberRef m : pv.as_object()) keys.emplace_back(m.key);
  std::vector<std::string> expected_keys;
  for (const Member& m : kPosition) expected_keys.emplace_back(m.key);
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(pv.find("outcome_index")->kind(), json::Kind::UInt);
  EXPECT_EQ(json::to_compact(*pv.find("outcome_index")), "4294967295");
  EXPECT_EQ(json::to_compact(*pv.find("first_entry_at_micros")), "-5");
  EXPECT_EQ(pv.find("current_size")->kind(), json::Kind::Null);
  EXPECT_EQ(pv.find("resolved_at")->kind(), json::Kind::Null);
  EXPECT_EQ(pv.find("legs")->as_array().size(), 1u);
}

// ---- The Python classes --------------------------------------------------------------

TEST(DataV2ComboClasses, AttributesFollowTheKeys) {
  // The expected list begins with the class name, followed by the attributes in the order of the
  // keys. For positions each attribute is named like its key, so the table can supply them. The
  // local `position` hides the helper function of that name in this test.
  std::vector<std::string> position{"ComboPosition"};
  for (const Member& m : kPosition) position.emplace_back(m.key);
  EXPECT_EQ(test_util::python_class<ComboPosition>(), position);
  // Written out by hand because one attribute differs from its key: `type` is offered as
  // `combo_activity_type`, shown as attribute=key. The JSON key itself stays `type`, as the
  // reading and writing cases require.
  EXPECT_EQ(test_util::python_class<ComboActivity>(),
            (std::vector<std::string>{"ComboActivity", "amount_usdc", "block_number",
                                      "combo_condition_id", "combo_position_id", "id", "legs",
                                      "payout_usdc", "proxy_wallet", "timestamp",
                                      "transaction_hash", "combo_activity_type=type"}));
}

}  // namespace
}  // namespace veltrane::data::v2
