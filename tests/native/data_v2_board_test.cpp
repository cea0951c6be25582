// The second-generation trader board and builders board records. Each case
// reads one answer and shows the compact JSON of what the writer makes of it
// (or one member of it), or the error with its position; every case runs
// both through the named reader (then written) and through the one-pass
// reading into the value. The reading rules themselves are covered with the
// trade row; here, what each record declares and the texts it puts into the
// messages.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "data/v2/records/board.hpp"
#include "data/v2/records/builder_board.hpp"
#include "data_v2_records_util.hpp"

namespace veltrane::data::v2 {
namespace {

using test_util::array_text;
using test_util::Case;
using test_util::case_name;
using test_util::Member;
using test_util::object_text;
using test_util::python_class;
using test_util::run;
using test_util::Run;

// Reads five record types from JSON, writes them back and compares the text with literals. Each
// type has a table of members, a literal of its written form and a small builder that turns the
// table into a body. Its case functions pair bodies with Runs and feed this one fixture, whose two
// tests send each body down both reading paths. Direct tests then cover the values in the fields,
// where a reader stops, how many nesting levels it takes, the attributes of the Python classes,
// and the writing of floats that are not finite.
class DataV2BoardReading : public ::testing::TestWithParam<Case> {};

// A failed read is compared as text just like a successful one, so a case needs no separate way to
// say that it expects an error.
TEST_P(DataV2BoardReading, ByTheNamedReader) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body, false), c.expected) << "body: " << c.body;
}

// Held to the same expected text as the named reader, error column included, so a change to one
// path alone shows up as a failing case.
TEST_P(DataV2BoardReading, InOnePass) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body, true), c.expected) << "body: " << c.body;
}

// These are named arrays because they serve as template arguments below, where a string literal is
// not allowed. One key can serve several records: kRankKey is used for the trader board and for
// the builders board.
constexpr char kPnlKey[] = "pnl";
constexpr char kRankKey[] = "rank";
constexpr char kRankPnlKey[] = "rank_pnl";
constexpr char kEventIdKey[] = "event_id";
constexpr char kKindKey[] = "kind";
constexpr char kDateKey[] = "date";
constexpr char kVolumeKey[] = "volume";

// ---- Trader board ------------------------------------------------------------

constexpr Run kEntry = run<read_leaderboard_entry>;
constexpr Run kEntryList = run<read_leaderboard_entry_list>;
constexpr Run kEntryPnl = run<read_leaderboard_entry, kPnlKey>;
constexpr Run kEntryRank = run<read_leaderboard_entry, kRankKey>;
// Unlike read_leaderboard_entry, this reader accepts a null in place of the whole record and gives
// a result without an entry, which is written as null again.
constexpr Run kUser = run<read_leaderboard_user_entry>;
constexpr Run kUserRankPnl = run<read_leaderboard_user_entry, kRankPnlKey>;
constexpr Run kWinner = run<read_biggest_winner>;
constexpr Run kWinnerList = run<read_biggest_winner_list>;
constexpr Run kWinnerEventId = run<read_biggest_winner, kEventIdKey>;
constexpr Run kWinnerKind = run<read_biggest_winner, kKindKey>;

constexpr Member kEntryMembers[] = {
    {"pnl", "12.5"},          {"profile_image", R"("pi")"}, {"rank", "3"},
    {"user_id", R"("0xu")"},  {"user_name", R"("un")"},     {"verified", "true"},
    {"volume", "100"},        {"x_username", R"("xu")"},
};
// volume goes in as 100 and comes out as 100.0 because it is a float, while rank is an integer and
// stays 3.
const std::string kEntryWritten =
    R"({"pnl":12.5,"profile_image":"pi","rank":3,"user_id":"0xu","user_name":"un",)"
    R"("verified":true,"volume":100.0,"x_username":"xu"})";

// rank_volume is null in the table itself, so the plain body already covers an optional member
// without a value. The empty x_username is a text like others and is written back as one, not as
// null.
constexpr Member kUserMembers[] = {
    {"pnl", "-3"},           {"profile_image", R"("pi")"}, {"rank_pnl", "7"},
    {"rank_volume", "null"}, {"user_id", R"("0xu")"},      {"user_name", R"("un")"},
    {"verified", "false"},   {"volume", "2.5"},            {"x_username", R"("")"},
};
const std::string kUserWritten =
    R"({"pnl":-3.0,"profile_image":"pi","rank_pnl":7,"rank_volume":null,"user_id":"0xu",)"
    R"("user_name":"un","verified":false,"volume":2.5,"x_username":""})";

// final_value is given without a point and initial_value with one, so both spellings of a float
// are read. The order here is also the order the array form depends on, where position alone tells
// one value from another.
constexpr Member kWinnerMembers[] = {
    {"condition_id", R"("0xc")"}, {"event_id", "42"},
    {"event_slug", R"("es")"},    {"event_title", R"("ET")"},
    {"final_value", "150"},       {"initial_value", "50.5"},
    {"kind", R"("binary")"},      {"pnl", "99.5"},
    {"position_id", R"("p1")"},   {"profile_image", R"("pi")"},
    {"resolved_at", "1700000000"}, {"user_id", R"("0xu")"},
    {"user_name", R"("un")"},     {"win_rank", "1"},
};
const std::string kWinnerWritten =
    R"({"condition_id":"0xc","event_id":42,"event_slug":"es","event_title":"ET",)"
    R"("final_value":150.0,"initial_value":50.5,"kind":"binary","pnl":99.5,)"
    R"("position_id":"p1","profile_image":"pi","resolved_at":1700000000,"user_id":"0xu",)"
    R"("user_name":"un","win_rank":1})";

// A member in first displaces the table's own of the same key. A key that differs in case
// displaces nothing, so to leave the original out it must also be named in dropped, as the PNL
// case does with pnl.
std::string entry(std::initializer_list<Member> first = {},
                  std::initializer_list<std::string_view> dropped = {}) {
  return object_text(kEntryMembers, first, dropped);
}
std::string user(std::initializer_list<Member> first = {},
                 std::initializer_list<std::string_view> dropped = {}) {
  return object_text(kUserMembers, first, dropped);
}
std::string winner(std::initializer_list<Member> first = {},
                   std::initializer_list<std::string_view> dropped = {}) {
  return object_text(kWinnerMembers, first, dropped);
}

std::vector<Case> leaderboard_entry_cases() {
  // The eight values make 38 characters, so index 37 is the closing bracket and the insertion adds
  // a ninth value just before it. The index is fixed: a table value of another length moves the
  // bracket, and this number has to follow.
  const std::string nine = array_text(kEntryMembers, 8).insert(37, ",0");
  // Bodies such as {"rank":-1} need no other members, because a bad value is reported when it is
  // read, before the closing brace where missing members are checked. Their columns end at the
  // value: {"rank": is 8 characters, so -1 ends at 10. A member that is missing is reported at the
  // end of the object instead, 119 in the case with PNL. The ninth array value fails at 39, the 0
  // after the comma.
  return {
      {"every_member", kEntry, entry(), kEntryWritten},
      {"undeclared_members_skipped", kEntry,
       entry({{"extra", R"({"a":[1,{"b":null}]})"}, {"more", "[[],{}]"}}), kEntryWritten},
      {"array_form", kEntry, array_text(kEntryMembers, 8), kEntryWritten},
      {"empty_object", kEntry, "{}", "error: missing field `pnl` at line 1 column 2"},
      {"key_in_other_case_is_undeclared", kEntry, entry({{"PNL", "1"}}, {"pnl"}),
       "error: missing field `pnl` at line 1 column 119"},
      {"x_username_null", kEntry, R"({"x_username":null})",
       "error: invalid type: null, expected a string at line 1 column 18"},
      {"profile_image_null", kEntry, R"({"profile_image":null})",
       "error: invalid type: null, expected a string at line 1 column 21"},
      {"pnl_integer", kEntryPnl, entry({{"pnl", "5"}}), "5.0"},
      {"pnl_text", kEntry, R"({"pnl":"5"})",
       "error: invalid type: string \"5\", expected f64 at line 1 column 10"},
      {"rank_largest", kEntryRank, entry({{"rank", "4294967295"}}), "4294967295"},
      {"rank_fraction", kEntry, R"({"rank":1.0})",
       "error: invalid type: floating point `1.0`, expected u32 at line 1 column 11"},
      {"rank_negative", kEntry, R"({"rank":-1})",
       "error: invalid value: integer `-1`, expected u32 at line 1 column 10"},
      {"rank_above", kEntry, R"({"rank":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 18"},
      {"verified_text", kEntry, R"({"verified":"true"})",
       "error: invalid type: string \"true\", expected a boolean at line 1 column 18"},
      {"duplicate", kEntry, R"({"rank":1,"rank":1})",
       "error: duplicate field `rank` at line 1 column 16"},
      {"null", kEntry, "null",
       "error: invalid type: null, expected struct LeaderboardEntry at line 1 column 4"},
      {"three_values", kEntry, array_text(kEntryMembers, 3),
       "error: invalid length 3, expected struct LeaderboardEntry with 8 elements at line 1 "
       "column 13"},
      {"nine_values", kEntry, nine, "error: trailing characters at line 1 column 39"},
  };
}
// Names such as null recur in several tables; the prefix keeps the resulting test names apart, so
// each instantiation needs its own.
INSTANTIATE_TEST_SUITE_P(LeaderboardEntry, DataV2BoardReading,
                         ::testing::ValuesIn(leaderboard_entry_cases()), case_name);

std::vector<Case> leaderboard_entry_list_cases() {
  const std::string row = entry();
  // Positions run through the whole answer and do not restart at each row. A full row has 122
  // characters and one without verified has 106, so the second row closes at 1 + 122 + 1 + 106 =
  // 230.
  return {
      {"empty", kEntryList, "[]", "[]"},
      {"rows_in_order", kEntryList, "[" + row + "," + array_text(kEntryMembers, 8) + "]",
       "[" + kEntryWritten + "," + kEntryWritten + "]"},
      {"null", kEntryList, "null",
       "error: invalid type: null, expected a sequence at line 1 column 4"},
      {"second_row_lacks_verified", kEntryList, "[" + row + "," + entry({}, {"verified"}) + "]",
       "error: missing field `verified` at line 1 column 230"},
  };
}
INSTANTIATE_TEST_SUITE_P(LeaderboardEntryList, DataV2BoardReading,
                         ::testing::ValuesIn(leaderboard_entry_list_cases()), case_name);

std::vector<Case> leaderboard_user_entry_cases() {
  const std::string without_ranks = user({}, {"rank_pnl", "rank_volume"});
  std::string none_written = kUserWritten;
  // The text "rank_pnl":7 is 12 characters long, which is the length replaced. rank_volume is null
  // in kUserWritten already, so changing this one rank gives the form with neither.
  none_written.replace(none_written.find("\"rank_pnl\":7"), 12, "\"rank_pnl\":null");
  // A rank may be absent or null in an object, but in the array form it can only be null: leaving
  // it out would shift the values after it and make the array too short. Missing ranks are not
  // reported, so the empty object names pnl. A null for the whole record has to be complete, too:
  // nul ends too early at column 3 and nulx fails at its fourth character. Giving a rank twice is
  // refused even when the first was null, since a null counts as given.
  return {
      {"every_member", kUser, user(), kUserWritten},
      {"array_form", kUser, array_text(kUserMembers, 9), kUserWritten},
      {"ranks_absent", kUser, without_ranks, none_written},
      {"rank_pnl_null", kUserRankPnl, user({{"rank_pnl", "null"}}), "null"},
      {"rank_pnl_integer", kUserRankPnl, user({{"rank_pnl", "3"}}), "3"},
      {"rank_pnl_fraction", kUser, R"({"rank_pnl":3.0})",
       "error: invalid type: floating point `3.0`, expected u32 at line 1 column 15"},
      {"rank_pnl_twice_first_null", kUser, R"({"rank_pnl":null,"rank_pnl":3})",
       "error: duplicate field `rank_pnl` at line 1 column 27"},
      {"ranks_null_in_array_form", kUser,
       R"([-3,"pi",null,null,"0xu","un",false,2.5,""])", none_written},
      {"array_cut_after_two", kUser, array_text(kUserMembers, 2),
       "error: invalid length 2, expected struct LeaderboardUserEntry with 9 elements at line 1 "
       "column 9"},
      {"empty_object_names_pnl", kUser, "{}", "error: missing field `pnl` at line 1 column 2"},
      {"only_ranks_missing_never_named", kUser, R"({"rank_pnl":1,"rank_volume":2})",
       "error: missing field `pnl` at line 1 column 30"},
      // null is no entry: the wallet is unknown to the service.
      {"null_is_no_entry", kUser, " null", "null"},
      {"null_cut_off", kUser, "nul", "error: EOF while parsing a value at line 1 column 3"},
      {"null_misspelt", kUser, "nulx", "error: expected ident at line 1 column 4"},
      {"string", kUser, R"("u")",
       "error: invalid type: string \"u\", expected struct LeaderboardUserEntry at line 1 "
       "column 3"},
  };
}
INSTANTIATE_TEST_SUITE_P(LeaderboardUserEntry, DataV2BoardReading,
                         ::testing::ValuesIn(leaderboard_user_entry_cases()), case_name);

std::vector<Case> biggest_winner_cases() {
  // The integer members differ in width, and the message names the one that applies: event_id is
  // signed 32-bit, so -2147483648 passes and 2147483648 does not; win_rank is unsigned 32-bit;
  // resolved_at is signed 64-bit. kind is plain text to the reader, so an odd or empty one is
  // kept. Thirteen values give a length error at the closing bracket, column 75. Whitespace inside
  // and around an empty list changes nothing.
  return {
      {"every_member", kWinner, winner(), kWinnerWritten},
      {"array_form", kWinner, array_text(kWinnerMembers, 14), kWinnerWritten},
      {"list", kWinnerList, "[" + winner() + "]", "[" + kWinnerWritten + "]"},
      {"empty_list", kWinnerList, " [ ] ", "[]"},
      {"empty_object", kWinner, "{}", "error: missing field `condition_id` at line 1 column 2"},
      {"missing_last", kWinner, winner({}, {"win_rank"}),
       "error: missing field `win_rank` at line 1 column 237"},
      {"event_id_text", kWinner, R"({"event_id":"123"})",
       "error: invalid type: string \"123\", expected i32 at line 1 column 17"},
      {"event_id_smallest", kWinnerEventId, winner({{"event_id", "-2147483648"}}),
       "-2147483648"},
      {"event_id_above", kWinner, R"({"event_id":2147483648})",
       "error: invalid value: integer `2147483648`, expected i32 at line 1 column 22"},
      {"resolved_at_fraction", kWinner, R"({"resolved_at":1.5})",
       "error: invalid type: floating point `1.5`, expected i64 at line 1 column 18"},
      {"win_rank_above", kWinner, R"({"win_rank":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
      {"kind_any_text", kWinnerKind, winner({{"kind", R"("odd kind")"}}), R"("odd kind")"},
      {"kind_empty", kWinnerKind, winner({{"kind", R"("")"}}), R"("")"},
      {"null", kWinner, "null",
       "error: invalid type: null, expected struct BiggestWinner at line 1 column 4"},
      {"thirteen_values", kWinner, array_text(kWinnerMembers, 13),
       "error: invalid length 13, expected struct BiggestWinner with 14 elements at line 1 "
       "column 75"},
      {"list_null", kWinnerList, "null",
       "error: invalid type: null, expected a sequence at line 1 column 4"},
  };
}
INSTANTIATE_TEST_SUITE_P(BiggestWinner, DataV2BoardReading,
                         ::testing::ValuesIn(biggest_winner_cases()), case_name);

// ---- Builders board -------------------------------------------------------------

constexpr Run kStanding = run<read_builder_standing>;
constexpr Run kStandingList = run<read_builder_standing_list>;
// The key is shared with the trader board, but the rank is wider here, 64 bits where
// LeaderboardEntry has 32.
constexpr Run kStandingRank = run<read_builder_standing, kRankKey>;
constexpr Run kStandingVolume = run<read_builder_standing, kVolumeKey>;
constexpr Run kPoint = run<read_builder_volume_point>;
constexpr Run kPointList = run<read_builder_volume_point_list>;
constexpr Run kPointDate = run<read_builder_volume_point, kDateKey>;

// Seven members, in the order the array form relies on. 1000.25 has an exact binary form, so the
// float is written back with the same digits.
constexpr Member kStandingMembers[] = {
    {"active_users", "12"},     {"builder_code", R"("bc")"}, {"builder_name", R"("Bn")"},
    {"profile_image", R"("pi")"}, {"rank", "2"},             {"verified", "true"},
    {"volume", "1000.25"},
};
const std::string kStandingWritten =
    R"({"active_users":12,"builder_code":"bc","builder_name":"Bn","profile_image":"pi",)"
    R"("rank":2,"verified":true,"volume":1000.25})";

// The keys of a standing with date added between builder_name and profile_image. In the array form
// that shifts profile_image and what follows by one place, so a standing's array does not fit a
// point.
constexpr Member kPointMembers[] = {
    {"active_users", "12"},        {"builder_code", R"("bc")"},  {"builder_name", R"("Bn")"},
    {"date", R"("2026-01-02")"},   {"profile_image", R"("pi")"}, {"rank", "2"},
    {"verified", "false"},         {"volume", "7"},
};
const std::string kPointWritten =
    R"({"active_users":12,"builder_code":"bc","builder_name":"Bn","date":"2026-01-02",)"
    R"("profile_image":"pi","rank":2,"verified":false,"volume":7.0})";

std::string standing(std::initializer_list<Member> first = {},
                     std::initializer_list<std::string_view> dropped = {}) {
  return object_text(kStandingMembers, first, dropped);
}
std::string point(std::initializer_list<Member> first = {},
                  std::initializer_list<std::string_view> dropped = {}) {
  return object_text(kPointMembers, first, dropped);
}

std::vector<Case> builder_standing_cases() {
  // 4294967296, too large for a rank on the trader board, is read here, as is everything up to
  // 18446744073709551615 (2^64 - 1). A standing does not declare date, so one that is given is
  // skipped like any unknown key. The eighth value goes in at index 33, the closing bracket of a
  // 34-character array, and reading fails at column 35, the 0 after the comma. The 7 in the list
  // is reported at 125, after the bracket, 122 characters of standing and a comma.
  return {
      {"every_member", kStanding, standing(), kStandingWritten},
      {"array_form", kStanding, array_text(kStandingMembers, 7), kStandingWritten},
      {"date_is_undeclared_here", kStanding, standing({{"date", R"("2026-01-02")"}}),
       kStandingWritten},
      {"empty_object", kStanding, "{}", "error: missing field `active_users` at line 1 column 2"},
      {"key_in_other_case_is_undeclared", kStanding, standing({{"Rank", "2"}}, {"rank"}),
       "error: missing field `rank` at line 1 column 122"},
      {"profile_image_null", kStanding, R"({"profile_image":null})",
       "error: invalid type: null, expected a string at line 1 column 21"},
      {"rank_beyond_32_bits", kStandingRank, standing({{"rank", "4294967296"}}), "4294967296"},
      {"rank_largest", kStandingRank, standing({{"rank", "18446744073709551615"}}),
       "18446744073709551615"},
      {"rank_fraction", kStanding, R"({"rank":1.0})",
       "error: invalid type: floating point `1.0`, expected u64 at line 1 column 11"},
      {"rank_negative", kStanding, R"({"rank":-1})",
       "error: invalid value: integer `-1`, expected u64 at line 1 column 10"},
      {"active_users_text", kStanding, R"({"active_users":"12"})",
       "error: invalid type: string \"12\", expected u64 at line 1 column 20"},
      {"volume_integer", kStandingVolume, standing({{"volume", "5"}}), "5.0"},
      {"verified_text", kStanding, R"({"verified":"true"})",
       "error: invalid type: string \"true\", expected a boolean at line 1 column 18"},
      {"three_values", kStanding, array_text(kStandingMembers, 3),
       "error: invalid length 3, expected struct BuilderStanding with 7 elements at line 1 "
       "column 14"},
      {"eight_values", kStanding, array_text(kStandingMembers, 7).insert(33, ",0"),
       "error: trailing characters at line 1 column 35"},
      {"null", kStanding, "null",
       "error: invalid type: null, expected struct BuilderStanding at line 1 column 4"},
      {"list_empty", kStandingList, "[]", "[]"},
      {"list_second_element_a_number", kStandingList, "[" + standing() + ",7]",
       "error: invalid type: integer `7`, expected struct BuilderStanding at line 1 column 125"},
  };
}
INSTANTIATE_TEST_SUITE_P(BuilderStanding, DataV2BoardReading,
                         ::testing::ValuesIn(builder_standing_cases()), case_name);

std::vector<Case> builder_volume_point_cases() {
  // date is kept as text without a calendar check, so 2024-13-45, a word and the empty text pass,
  // while a number or a null fails on its type. Giving date twice fails even with equal values, at
  // the end of the second key, column 18. A body without date is 117 characters long, 20 fewer
  // than the full 137, and that is where the loss is noticed. In the list the 7 sits at column
  // 140: bracket, 137 characters, comma, 7.
  return {
      {"every_member", kPoint, point(), kPointWritten},
      {"array_form", kPoint, array_text(kPointMembers, 8), kPointWritten},
      {"empty_object", kPoint, "{}", "error: missing field `active_users` at line 1 column 2"},
      {"missing_date", kPoint, point({}, {"date"}),
       "error: missing field `date` at line 1 column 117"},
      {"date_no_calendar_date", kPointDate, point({{"date", R"("2024-13-45")"}}),
       R"("2024-13-45")"},
      {"date_a_word", kPointDate, point({{"date", R"("yesterday")"}}), R"("yesterday")"},
      {"date_empty", kPointDate, point({{"date", R"("")"}}), R"("")"},
      {"date_number", kPoint, R"({"date":20260102})",
       "error: invalid type: integer `20260102`, expected a string at line 1 column 16"},
      {"date_null", kPoint, R"({"date":null})",
       "error: invalid type: null, expected a string at line 1 column 12"},
      {"date_twice_equal", kPoint, R"({"date":"d","date":"d"})",
       "error: duplicate field `date` at line 1 column 18"},
      {"seven_values", kPoint, array_text(kPointMembers, 7),
       "error: invalid length 7, expected struct BuilderVolumePoint with 8 elements at line 1 "
       "column 40"},
      {"list", kPointList, "[" + point() + "," + array_text(kPointMembers, 8) + "]",
       "[" + kPointWritten + "," + kPointWritten + "]"},
      {"list_null", kPointList, "null",
       "error: invalid type: null, expected a sequence at line 1 column 4"},
      {"list_second_element_a_number", kPointList, "[" + point() + ",7]",
       "error: invalid type: integer `7`, expected struct BuilderVolumePoint at line 1 "
       "column 140"},
  };
}
INSTANTIATE_TEST_SUITE_P(BuilderVolumePoint, DataV2BoardReading,
                         ::testing::ValuesIn(builder_volume_point_cases()), case_name);

// ---- Readers and classes ---------------------------------------------------------

TEST(DataV2BoardReader, FieldsHoldTheReadValues) {
  // 4294967295 is the largest value an unsigned 32-bit rank can hold; given here, it takes the
  // place of the table's null.
  const std::string body = user({{"rank_volume", "4294967295"}});
  json::Reader r(body);
  auto u = read_leaderboard_user_entry(r);
  ASSERT_TRUE(u) << u.error().text();
  // Two separate questions: the line above asks whether reading succeeded, this one whether the
  // answer was an entry or a null. Both must hold before the double dereference below, which would
  // otherwise be undefined.
  ASSERT_TRUE(u->has_value());
  const LeaderboardUserEntry& e = **u;
  EXPECT_EQ(e.pnl, -3.0);
  // rank_pnl is optional, and comparing it with a plain number also fails when it holds nothing.
  EXPECT_EQ(e.rank_pnl, 7u);
  EXPECT_EQ(e.rank_volume, 4294967295u);
  EXPECT_EQ(e.user_id, "0xu");
  EXPECT_FALSE(e.verified);
  EXPECT_EQ(e.x_username, "");

  // Negative values show that both fields are signed, from the parsed number through to the
  // member.
  const std::string w = winner({{"event_id", "-7"}, {"resolved_at", "-1"}});
  json::Reader wr(w);
  auto b = read_biggest_winner(wr);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->event_id, -7);
  EXPECT_EQ(b->resolved_at, -1);
  EXPECT_EQ(b->final_value, 150.0);
  EXPECT_EQ(b->win_rank, 1u);

  // 2^64 - 1 fits neither a signed 64-bit integer nor a double, which would round it to 2^64, so
  // the comparison below holds only if the rank stays an unsigned integer all the way.
  const std::string p = point({{"rank", "18446744073709551615"}});
  json::Reader pr(p);
  auto v = read_builder_volume_point(pr);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->rank, 18446744073709551615u);
  EXPECT_EQ(v->date, "2026-01-02");
  EXPECT_EQ(v->volume, 7.0);
}

// Each reader stops just after its value; what follows is left unread.
TEST(DataV2BoardReader, StopsJustAfterTheValue) {
  const std::string body = " null ,rest";
  json::Reader r(body);
  auto u = read_leaderboard_user_entry(r);
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_FALSE(u->has_value());
  // The leading space and the four letters of null make 5. The space after it is not consumed, so
  // a caller that goes on reading has to deal with the whitespace itself.
  EXPECT_EQ(r.offset(), 5u);

  const std::string rows = "[" + standing() + "] x";
  json::Reader lr(rows);
  auto list = read_builder_standing_list(lr);
  ASSERT_TRUE(list) << list.error().text();
  // Asserted so that the offset below is judged only after the list was read with its one element.
  ASSERT_EQ(list->size(), 1u);
  // Two characters are left, the space and the x after the closing bracket; text behind the value
  // is not an error to the reader.
  EXPECT_EQ(lr.offset(), rows.size() - 2);
}

TEST(DataV2BoardNesting, RecordAndListTakeOneLevelEach) {
  using test_util::read_with_levels_taken;
  // The first argument is the number of nesting levels already in use. A record takes one more and
  // a list of records two, so 126 and 125 are the largest counts that still pass, both reaching
  // 127 in all. The next level is refused at the character that opens it: column 1 for the
  // record's brace, column 2 for the brace inside the list.
  EXPECT_EQ(read_with_levels_taken<read_leaderboard_entry>(126, entry()), "read");
  EXPECT_EQ(read_with_levels_taken<read_leaderboard_entry>(127, entry()),
            "error: recursion limit exceeded at line 1 column 1");
  EXPECT_EQ(read_with_levels_taken<read_builder_volume_point_list>(125, "[" + point() + "]"),
            "read");
  EXPECT_EQ(read_with_levels_taken<read_builder_volume_point_list>(126, "[" + point() + "]"),
            "error: recursion limit exceeded at line 1 column 2");
}

// Each Python class shows every key as an attribute of the same name, in
// the order of the keys.
TEST(DataV2BoardClasses, ShowEveryKeyUnderItsName) {
  // The first element is the class name and the rest are the attributes. Comparing vectors makes
  // the order count, so a key that is added, renamed or moved in a record has to be changed here
  // as well.
  EXPECT_EQ(python_class<LeaderboardEntry>(),
            (std::vector<std::string>{"LeaderboardEntry", "pnl", "profile_image", "rank",
                                      "user_id", "user_name", "verified", "volume",
                                      "x_username"}));
  // The user entry has two ranks, rank_pnl and rank_volume, where the plain entry has a single
  // rank.
  EXPECT_EQ(python_class<LeaderboardUserEntry>(),
            (std::vector<std::string>{"LeaderboardUserEntry", "pnl", "profile_image",
                                      "rank_pnl", "rank_volume", "user_id", "user_name",
                                      "verified", "volume", "x_username"}));
  EXPECT_EQ(python_class<BiggestWinner>(),
            (std::vector<std::string>{"BiggestWinner", "condition_id", "event_id", "event_slug",
                                      "event_title", "final_value", "initial_value", "kind",
                                      "pnl", "position_id", "profile_image", "resolved_at",
                                      "user_id", "user_name", "win_rank"}));
  EXPECT_EQ(python_class<BuilderStanding>(),
            (std::vector<std::string>{"BuilderStanding", "active_users", "builder_code",
                                      "builder_name", "profile_image", "rank", "verified",
                                      "volume"}));
  EXPECT_EQ(python_class<BuilderVolumePoint>(),
            (std::vector<std::string>{"BuilderVolumePoint", "active_users", "builder_code",
                                      "builder_name", "date", "profile_image", "rank",
                                      "verified", "volume"}));
}

// A float that is not finite is written as null, so its attribute reads None.
TEST(DataV2BoardWriting, FloatsNotFiniteAreNull) {
  // The members not set below show their defaults in the expected text: empty strings, rank 0 and
  // verified false.
  LeaderboardEntry e;
  e.pnl = std::numeric_limits<double>::quiet_NaN();
  e.volume = -std::numeric_limits<double>::infinity();
  // JSON has no spelling for NaN or an infinity, so null takes their place and the output stays
  // valid JSON. It does not read back as this record, since pnl and volume must be numbers when
  // read.
  EXPECT_EQ(json::to_compact(json::to_value(e)),
            R"({"pnl":null,"profile_image":"","rank":0,"user_id":"","user_name":"",)"
            R"("verified":false,"volume":null,"x_username":""})");
}

}  // namespace
}  // namespace veltrane::data::v2
