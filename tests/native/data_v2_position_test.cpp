// The second-generation position row and its status. Each table case reads
// one answer and shows the compact JSON the writer makes of it (or one
// member of it), or the error with its position; every case runs through
// the named reader (read_v2_position / read_v2_position_list, then written)
// and through the one-pass reading into the value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/request.hpp"
#include "data/v2/records/position.hpp"
#include "data/v2/records/position_status.hpp"
#include "data/v2/query.hpp"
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
using test_util::python_class;
using test_util::Run;
using test_util::run;

// A string literal cannot be a template argument, but an array with static storage can. The member
// keys handed to run below are therefore named arrays instead of literals written in place.
constexpr char kStatusKey[] = "status";
constexpr char kAvgPriceKey[] = "avg_price";
constexpr char kLastEventAtKey[] = "last_event_at";
constexpr char kOutcomeIndexKey[] = "outcome_index";

// Each of these turns a body into the text that a case compares. Without a key the whole record or
// list is written; with a key just that member is, so a number case can expect "1.0" instead of
// all 35 members. A failed reading gives its error text under either form.
constexpr Run kOne = run<read_v2_position>;
constexpr Run kList = run<read_v2_position_list>;
constexpr Run kStatus = run<read_v2_position, kStatusKey>;
constexpr Run kAvgPrice = run<read_v2_position, kAvgPriceKey>;
constexpr Run kLastEventAt = run<read_v2_position, kLastEventAtKey>;
constexpr Run kOutcomeIndex = run<read_v2_position, kOutcomeIndexKey>;

// Every member of a position, in declaration order.
constexpr Member kPosition[] = {
    {"archived", "false"},
    {"avg_price", "0.25"},
    {"condition_id", R"("0xc")"},
    {"current_price", "0.5"},
    {"current_size", "10"},
    {"current_value", "5.5"},
    {"end_date", R"("2026-01-31")"},
    {"entry_cost_usdc", "2.5"},
    {"entry_fees_usdc", "0.01"},
    {"event_id", R"("ev1")"},
    {"event_slug", R"("es")"},
    {"icon", R"("i.png")"},
    {"last_event_at", "1700000000"},
    {"mergeable", "true"},
    {"name", R"("n")"},
    {"negative_risk", "false"},
    {"opposite_outcome", R"("No")"},
    {"opposite_token_id", R"("88")"},
    {"outcome", R"("Yes")"},
    {"outcome_index", "0"},
    {"percent_pnl", "-12.5"},
    {"percent_realized_pnl", "3"},
    {"profile_image", R"("pi")"},
    {"proxy_wallet", R"("0xw")"},
    {"realized_pnl", "1.25"},
    {"redeemable", "false"},
    {"slug", R"("s")"},
    {"status", R"("OPEN")"},
    {"title", R"("T")"},
    {"token_id", R"("77")"},
    {"total_cost_usdc", "2.51"},
    {"total_pnl", "-0.75"},
    {"total_size", "10.5"},
    {"unrealized_pnl", "-2"},
    {"verified", "true"},
};

// Whole numbers sent for floats come back as floats.
const std::string kWritten =
    R"({"archived":false,"avg_price":0.25,"condition_id":"0xc","current_price":0.5,)"
    R"("current_size":10.0,"current_value":5.5,"end_date":"2026-01-31","entry_cost_usdc":2.5,)"
    R"("entry_fees_usdc":0.01,"event_id":"ev1","event_slug":"es","icon":"i.png",)"
    R"("last_event_at":1700000000,"mergeable":true,"name":"n","negative_risk":false,)"
    R"("opposite_outcome":"No","opposite_token_id":"88","outcome":"Yes","outcome_index":0,)"
    R"("percent_pnl":-12.5,"percent_realized_pnl":3.0,"profile_image":"pi",)"
    R"("proxy_wallet":"0xw","realized_pnl":1.25,"redeemable":false,"slug":"s",)"
    R"("status":"OPEN","title":"T","token_id":"77","total_cost_usdc":2.51,"total_pnl":-0.75,)"
    R"("total_size":10.5,"unrealized_pnl":-2.0,"verified":true})";

// The members in first go ahead of the table's and stand in for the entries with the same key;
// those named in dropped are left out. With the changed member in front its error column can be
// counted by hand: {"title":null ends at column 13, whatever the rest of the table holds. A key
// given twice in first is written twice, which is how the duplicate case is made.
std::string position(std::initializer_list<Member> first = {},
                     std::initializer_list<std::string_view> dropped = {}) {
  return object_text(kPosition, first, dropped);
}

// The table is walked backwards, so the keys arrive in the opposite of their declared order. The
// case still expects kWritten, which shows that the output follows the declaration and not the
// input.
std::string reversed_position_with_extras() {
  std::vector<Member> members(std::rbegin(kPosition), std::rend(kPosition));
  // This lands between total_cost_usdc and token_id. Declared members follow it, so the reader has
  // to find the exact end of the nested value it skips.
  members.insert(members.begin() + 5, {"asset", R"({"a":[1,{"b":null}],"c":"d"})"});
  // The number -1e400 does not fit a double. It sits inside an undeclared member and the case
  // expects no error, so skipping a value must not depend on converting its numbers.
  members.push_back({"cashPnl", "[[],[{}],-1e400]"});
  return object_text(members);
}

// The array form carries no keys, so a value belongs to a field by its place alone. The order of
// kPosition therefore matters here, while the object form would bear another order.
std::string position_array(std::size_t count) { return array_text(kPosition, count); }

// One fixture serves the four case tables below, so a case added to any of them runs in both
// tests.
class DataV2PositionReading : public ::testing::TestWithParam<Case> {};

TEST_P(DataV2PositionReading, ByTheNamedReader) {
  const Case& c = GetParam();
  // False selects the named reader, true in the next test the one-pass reading. Both are held to
  // the same expected text, error column included, so the two ways cannot drift apart unnoticed.
  EXPECT_EQ(c.run(c.body, false), c.expected) << "body: " << c.body;
}

TEST_P(DataV2PositionReading, InOnePass) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body, true), c.expected) << "body: " << c.body;
}

// The columns follow from the length of position(), which is 669 characters. Without
// ,"verified":true it loses 16, so the missing field is reported at 653, the closing brace.
// Without "archived":false, it loses 17 more, giving 636, and of the two missing fields the first
// declared is named. Changing the length of a value in kPosition shifts these numbers.
std::vector<Case> record_cases() {
  // All 35 values take 188 characters. Without the last value and its comma 183 are left, and the
  // length error points at the closing bracket. In the case with 36 values the added comma is at
  // column 188 and the error at 189, on the character after it. The null case swaps the text
  // before the first comma, so archived receives the null.
  const std::string full = position_array(35);
  // A repeated key is an error even when both values agree, reported at the end of the second key:
  // {"status":"OPEN","status" is 25 characters. A camel-case key counts as undeclared, so what
  // fails is the missing avg_price, not the unknown key.
  return {
      {"every_member", kOne, position(), kWritten},
      {"any_order_and_undeclared_members", kOne, reversed_position_with_extras(), kWritten},
      {"array_form", kOne, full, kWritten},
      {"empty_object", kOne, "{}", "error: missing field `archived` at line 1 column 2"},
      {"missing_verified", kOne, position({}, {"verified"}),
       "error: missing field `verified` at line 1 column 653"},
      {"missing_archived_and_verified", kOne, position({}, {"archived", "verified"}),
       "error: missing field `archived` at line 1 column 636"},
      {"key_in_camel_case_is_undeclared", kOne,
       position({{"avgPrice", "0.25"}}, {"avg_price"}),
       "error: missing field `avg_price` at line 1 column 668"},
      {"status_twice_with_equal_values", kOne,
       position({{"status", R"("OPEN")"}, {"status", R"("OPEN")"}}),
       "error: duplicate field `status` at line 1 column 25"},
      {"text_null", kOne, position({{"title", "null"}}),
       "error: invalid type: null, expected a string at line 1 column 13"},
      {"text_number", kOne, position({{"end_date", "20260131"}}),
       "error: invalid type: integer `20260131`, expected a string at line 1 column 20"},
      {"boolean_number", kOne, position({{"archived", "1"}}),
       "error: invalid type: integer `1`, expected a boolean at line 1 column 13"},
      {"boolean_text", kOne, position({{"verified", R"("true")"}}),
       "error: invalid type: string \"true\", expected a boolean at line 1 column 18"},
      {"boolean_null", kOne, position({{"redeemable", "null"}}),
       "error: invalid type: null, expected a boolean at line 1 column 18"},
      {"record_null", kOne, "null",
       "error: invalid type: null, expected struct Position at line 1 column 4"},
      {"record_string", kOne, R"("p")",
       "error: invalid type: string \"p\", expected struct Position at line 1 column 3"},
      {"array_of_34", kOne, position_array(34),
       "error: invalid length 34, expected struct Position with 35 elements at line 1 column "
       "183"},
      {"array_of_36", kOne, std::string(full).insert(full.size() - 1, ",true"),
       "error: trailing characters at line 1 column 189"},
      {"array_with_null_for_a_field", kOne,
       "[null" + full.substr(full.find(',')),
       "error: invalid type: null, expected a boolean at line 1 column 5"},
      {"something_after_the_record", kOne, position() + " x",
       "error: trailing characters at line 1 column 671"},
  };
}
// The test names come from the cases through case_name. GoogleTest needs them unique within one
// instantiation and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Record, DataV2PositionReading, ::testing::ValuesIn(record_cases()),
                         case_name);

// The integer bounds are tried on both sides: 4294967295 is the largest u32 and
// 9223372036854775807 the largest i64, and one more is an error, not a wrapped value. An integer
// out of range is an "invalid value", whereas a fraction or a quoted number is an "invalid type".
// Even 1.0 is refused for an integer, while 1 is accepted for a float and written as 1.0.
std::vector<Case> number_cases() {
  return {
      {"outcome_index_largest", kOutcomeIndex, position({{"outcome_index", "4294967295"}}),
       "4294967295"},
      {"outcome_index_negative", kOutcomeIndex, position({{"outcome_index", "-1"}}),
       "error: invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {"outcome_index_above", kOutcomeIndex, position({{"outcome_index", "4294967296"}}),
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {"outcome_index_fraction", kOutcomeIndex, position({{"outcome_index", "1.0"}}),
       "error: invalid type: floating point `1.0`, expected u32 at line 1 column 20"},
      {"avg_price_integer", kAvgPrice, position({{"avg_price", "1"}}), "1.0"},
      {"avg_price_text", kAvgPrice, position({{"avg_price", R"("0.5")"}}),
       "error: invalid type: string \"0.5\", expected f64 at line 1 column 18"},
      {"avg_price_null", kAvgPrice, position({{"avg_price", "null"}}),
       "error: invalid type: null, expected f64 at line 1 column 17"},
      {"last_event_at_largest", kLastEventAt,
       position({{"last_event_at", "9223372036854775807"}}), "9223372036854775807"},
      {"last_event_at_negative", kLastEventAt, position({{"last_event_at", "-5"}}), "-5"},
      {"last_event_at_above", kLastEventAt,
       position({{"last_event_at", "9223372036854775808"}}),
       "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 36"},
      {"last_event_at_fraction", kLastEventAt, position({{"last_event_at", "1.5"}}),
       "error: invalid type: floating point `1.5`, expected i64 at line 1 column 20"},
      {"last_event_at_text", kLastEventAt, position({{"last_event_at", R"("1700000000")"}}),
       "error: invalid type: string \"1700000000\", expected i64 at line 1 column 29"},
  };
}
INSTANTIATE_TEST_SUITE_P(Numbers, DataV2PositionReading, ::testing::ValuesIn(number_cases()),
                         case_name);

// The status: any string, written back as sent; never another kind.
std::vector<Case> status_cases() {
  // The status goes in front of the other members, so {"status":null ends at column 14 and
  // {"status":1 at column 11.
  auto with = [](std::string_view text) {
    return position({{"status", text}});
  };
  return {
      {"open", kStatus, with(R"("OPEN")"), R"("OPEN")"},
      {"redeemable", kStatus, with(R"("REDEEMABLE")"), R"("REDEEMABLE")"},
      {"redeemable_lost", kStatus, with(R"("REDEEMABLE_LOST")"), R"("REDEEMABLE_LOST")"},
      {"mergeable", kStatus, with(R"("MERGEABLE")"), R"("MERGEABLE")"},
      {"closed", kStatus, with(R"("CLOSED")"), R"("CLOSED")"},
      {"lower_case_kept", kStatus, with(R"("open")"), R"("open")"},
      {"leading_space_kept", kStatus, with(R"(" OPEN")"), R"(" OPEN")"},
      {"empty_kept", kStatus, with(R"("")"), R"("")"},
      {"combo_status_kept", kStatus, with(R"("RESOLVED_WIN")"), R"("RESOLVED_WIN")"},
      {"escaped_letters", kStatus, with(R"("\u004fPEN")"), R"("OPEN")"},
      {"null", kStatus, with("null"),
       "error: invalid type: null, expected a string at line 1 column 14"},
      {"number", kStatus, with("1"),
       "error: invalid type: integer `1`, expected a string at line 1 column 11"},
  };
}
INSTANTIATE_TEST_SUITE_P(Status, DataV2PositionReading, ::testing::ValuesIn(status_cases()),
                         case_name);

std::vector<Case> list_cases() {
  const std::string one = position();
  // Both changed members stand at the front of this body, yet they are written at their declared
  // places. That is why the expected text can be made from kWritten by exchanging two values.
  const std::string other = position({{"status", R"("CLOSED")"}, {"total_size", "0"}});
  std::string other_written = kWritten;
  // The 6 is the length of "OPEN" with its quotes.
  other_written.replace(other_written.find(R"("OPEN")"), 6, R"("CLOSED")");
  // The text 10.5 occurs once in kWritten, as total_size, because current_size is written as 10.0.
  // The 0 that was sent comes back as 0.0.
  other_written.replace(other_written.find("10.5"), 4, "0.0");
  // One bad element fails the whole list, and the column counts from the start of the body: a
  // bracket, 669 characters, a comma and {} end at 673. An object in place of the list is reported
  // at column 0, before anything is consumed, while null is reported at 4, after its last letter.
  return {
      {"empty", kList, "[]", "[]"},
      {"records_in_order", kList, "[" + one + ",\n" + other + "]",
       "[" + kWritten + "," + other_written + "]"},
      {"object_and_array_forms", kList, "[" + position_array(35) + "," + one + "]",
       "[" + kWritten + "," + kWritten + "]"},
      {"null_element", kList, "[null]",
       "error: invalid type: null, expected struct Position at line 1 column 5"},
      {"second_element_fails", kList, "[" + one + ",{}]",
       "error: missing field `archived` at line 1 column 673"},
      {"object_for_the_list", kList, one,
       "error: invalid type: map, expected a sequence at line 1 column 0"},
      {"null_for_the_list", kList, "null",
       "error: invalid type: null, expected a sequence at line 1 column 4"},
  };
}
INSTANTIATE_TEST_SUITE_P(List, DataV2PositionReading, ::testing::ValuesIn(list_cases()),
                         case_name);

// The table cases see a record through the writer. Here the fields are compared directly, so a
// mix-up that reader and writer share would still show.
TEST(DataV2Position, FieldsHoldTheReadValues) {
  const std::string body = position({{"status", R"("REDEEMABLE_LOST")"}});
  json::Reader r(body);
  auto p = read_v2_position(r);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_FALSE(p->archived);
  EXPECT_EQ(p->avg_price, 0.25);
  EXPECT_EQ(p->current_size, 10.0);
  EXPECT_EQ(p->end_date, "2026-01-31");
  EXPECT_EQ(p->last_event_at, 1700000000);
  EXPECT_TRUE(p->mergeable);
  EXPECT_EQ(p->opposite_token_id, "88");
  EXPECT_EQ(p->outcome_index, 0u);
  EXPECT_EQ(p->percent_pnl, -12.5);
  EXPECT_EQ(p->status.named(), PositionStatusName::REDEEMABLE_LOST);
  EXPECT_EQ(p->unrealized_pnl, -2.0);
  EXPECT_TRUE(p->verified);
  // The reader has to stop right behind the closing brace, with nothing left over.
  EXPECT_EQ(r.offset(), body.size());
}

// What the writer gives reads back as the same record.
TEST(DataV2Position, WrittenRecordReadsBackTheSame) {
  // The second body has a status outside the named ones, so a kept text makes the round trip too.
  for (const std::string& body : {position(), position({{"status", R"("")"}})}) {
    json::Reader r(body);
    auto p = read_v2_position(r);
    ASSERT_TRUE(p) << p.error().text();
    const std::string written = json::to_compact(json::to_value(*p));
    json::Reader again(written);
    auto q = read_v2_position(again);
    ASSERT_TRUE(q) << q.error().text();
    // The second writing is compared with the first and not with body, because body has whole
    // numbers such as 10 where the writer gives 10.0.
    EXPECT_EQ(json::to_compact(json::to_value(*q)), written);
    EXPECT_EQ(q->status, p->status);
  }
}

// A float that is not finite keeps its key, as null.
TEST(DataV2Position, NonFiniteFloatIsWrittenAsNull) {
  // The null written here is not accepted back: reading null for avg_price is an error in the
  // number cases. A record with such a float can be written but does not make the round trip.
  Position p;
  p.avg_price = std::numeric_limits<double>::quiet_NaN();
  p.total_pnl = -std::numeric_limits<double>::infinity();
  const json::Value v = json::to_value(p);
  ASSERT_EQ(v.as_object().size(), 35u);
  EXPECT_EQ(json::to_compact(*v.find("avg_price")), "null");
  EXPECT_EQ(json::to_compact(*v.find("total_pnl")), "null");
  // A position that was not read from anything has a status with empty text, and it is still
  // written.
  EXPECT_EQ(json::to_compact(*v.find("status")), R"("")");
}

TEST(DataV2Position, PythonClass) {
  // The class name comes first, then the 35 fields in declaration order. The inner parentheses
  // keep the commas of the list from splitting the macro's arguments.
  EXPECT_EQ(python_class<Position>(),
            (std::vector<std::string>{
                "Position",        "archived",          "avg_price",
                "condition_id",    "current_price",     "current_size",
                "current_value",   "end_date",          "entry_cost_usdc",
                "entry_fees_usdc", "event_id",          "event_slug",
                "icon",            "last_event_at",     "mergeable",
                "name",            "negative_risk",     "opposite_outcome",
                "opposite_token_id", "outcome",         "outcome_index",
                "percent_pnl",     "percent_realized_pnl", "profile_image",
                "proxy_wallet",    "realized_pnl",      "redeemable",
                "slug",            "status",            "title",
                "token_id",        "total_cost_usdc",   "total_pnl",
                "total_size",      "unrealized_pnl",    "verified",
            }));
}

// ---- The status on its own ------------------------------------------------------

struct StatusCase {
  std::string_view text;
  // Without a value the text is not one of the named ones and is expected to be kept as it is.
  std::optional<PositionStatusName> named;
};

TEST(DataV2PositionStatus, NamedTextsAndKeptTexts) {
  // The near misses rule out loose matching: other case, a space on either side, one letter too
  // few or too many. The last entry gives its length of 5 explicitly, since a view made from the
  // bare literal would end at the zero byte and hold just "OP".
  const StatusCase cases[] = {
      {"OPEN", PositionStatusName::OPEN},
      {"REDEEMABLE", PositionStatusName::REDEEMABLE},
      {"REDEEMABLE_LOST", PositionStatusName::REDEEMABLE_LOST},
      {"MERGEABLE", PositionStatusName::MERGEABLE},
      {"CLOSED", PositionStatusName::CLOSED},
      {"open", std::nullopt},
      {"Open", std::nullopt},
      {" OPEN", std::nullopt},
      {"OPEN ", std::nullopt},
      {"", std::nullopt},
      {"REDEEMABLE_LOS", std::nullopt},
      {"REDEEMABLE_LOSTS", std::nullopt},
      {"CLOSE", std::nullopt},
      {"PARTIAL", std::nullopt},
      {"RESOLVED_WIN", std::nullopt},
      {"RESOLVED_LOSS", std::nullopt},
      {"RESOLVED_PARTIAL", std::nullopt},
      {std::string_view("OP\0EN", 5), std::nullopt},
  };
  for (const StatusCase& c : cases) {
    const PositionStatus s = parse_position_status(c.text);
    EXPECT_EQ(s.named(), c.named) << c.text;
    EXPECT_EQ(s.is_kept(), !c.named.has_value()) << c.text;
    // The text must come back for named and kept statuses alike, so parsing loses nothing.
    EXPECT_EQ(position_status_text(s), c.text);
  }
}

// The top-level domain .invalid is reserved and does not resolve. The tests below look at the path
// and query of a request and do not send it.
core::HttpClient client() {
  core::ClientConfig cfg;
  cfg.base_url = "https://data.veltrane.invalid";
  return *core::http_client_new(cfg);
}

TEST(DataV2PositionStatus, FilterGoesLastInTheQuery) {
  core::Request r = core::request_push_str(core::Request(client(), "/v2/positions"), "user", "0xw");
  r = core::request_push_u32(std::move(r), "limit", 10);
  // The status is appended behind the pairs present at the time of the call. The offset pushed
  // afterwards therefore follows it, and the expected query is in call order.
  r = request_push_position_status(std::move(r), parse_position_status("REDEEMABLE"));
  r = core::request_push_u32(std::move(r), "offset", 0);
  EXPECT_EQ(r.path, "/v2/positions");
  EXPECT_EQ(r.query, (std::vector<core::QueryPair>{{"user", "0xw"},
                                                   {"limit", "10"},
                                                   {"status", "REDEEMABLE"},
                                                   {"offset", "0"}}));
}

// An empty status still makes a pair, and a second status does not replace the first.
TEST(DataV2PositionStatus, KeptTextsAndRepeatsAreSentAsTheyAre) {
  core::Request r(client(), "/v2/positions");
  r = request_push_position_status(std::move(r), parse_position_status(""));
  r = request_push_position_status(std::move(r), parse_position_status("open"));
  EXPECT_EQ(r.query, (std::vector<core::QueryPair>{{"status", ""}, {"status", "open"}}));
}

}  // namespace
}  // namespace veltrane::data::v2
