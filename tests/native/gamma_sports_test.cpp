// The catalogue's sports records: the sport list of "/sports" and the team
// list of "/teams", read from answer bodies and written back as JSON (both
// readings: into records then written, and in one pass into the value).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "gamma/records/sports.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "gamma_test_util.hpp"

namespace veltrane::gamma {
namespace {

using namespace test_util;


// The answers are bare lists, so the type read is a vector of records and not a record. One
// pointer serves both readings here, because the tests pass the flag that chooses between them.
constexpr Run kSports = run<std::vector<SportMetadata>>;
constexpr Run kTeams = run<std::vector<Team>>;


// Holds no state; the sport and team tables below both run through its two tests.
class GammaSportsReading : public ::testing::TestWithParam<Case> {};

// With false the body is read into records, which are then written. The expected text covers
// errors as well, so position and wording must match exactly.
TEST_P(GammaSportsReading, IntoRecordsThenWritten) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body, false), c.expected) << "body: " << c.body;
}

// With true the value is built directly. It is held to the same expected text, so unknown members
// have to be skipped and dates rewritten just as they are on the way through records.
TEST_P(GammaSportsReading, InOnePass) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body, true), c.expected) << "body: " << c.body;
}



// The arguments are string literals that already hold JSON, so a sport's name is passed with its
// own quotes: `"\"nba\""`.
#define BARE_SPORT(id, sport)                                                                 \
  "{\"createdAt\":null,\"id\":" id ",\"image\":null,\"ordering\":null,\"resolution\":null,"  \
  "\"series\":null,\"sport\":" sport ",\"tags\":null}"

// A sport's createdAt is plain text: "yesterday" is accepted and an offset of +02:00 is kept. A
// list or object in the wrong place is reported before its opening character is read, so `{}` as
// the whole answer gives column 0, and the list under `tags` gives column 28, the colon before it.
// Skipped members are still parsed, so the unknown `x` with `1.` at the end of the text is an
// error. The array form needs all 8 elements, nulls included.
const Case kSportCases[] = {
    {"empty_list", kSports, "[]", "[]"},
    {"answer_is_an_object", kSports, "{}",
     "error: invalid type: map, expected a sequence at line 1 column 0"},
    {"id_and_sport", kSports, R"([{"id":1,"sport":"nba"}])", "[" BARE_SPORT("1", "\"nba\"") "]"},
    {"full_sport", kSports,
     R"([{"id":18446744073709551615,"sport":"nba","image":"https://x/i.png","resolution":"r",)"
     R"("ordering":"home","tags":"1,745,100639","series":"10345","createdAt":"yesterday",)"
     R"("extra":{"nested":[1,{"deep":null}]}}])",
     R"([{"createdAt":"yesterday","id":18446744073709551615,"image":"https://x/i.png",)"
     R"("ordering":"home","resolution":"r","series":"10345","sport":"nba",)"
     R"("tags":"1,745,100639"}])"},
    {"created_at_date_text_unchanged", kSports,
     R"([{"id":1,"sport":"s","createdAt":"2024-03-01T12:00:00+02:00"}])",
     R"([{"createdAt":"2024-03-01T12:00:00+02:00","id":1,"image":null,"ordering":null,)"
     R"("resolution":null,"series":null,"sport":"s","tags":null}])"},
    {"missing_sport", kSports, R"([{"id":1}])",
     "error: missing field `sport` at line 1 column 9"},
    {"missing_id_and_sport", kSports, R"([{"image":"i"}])",
     "error: missing field `id` at line 1 column 14"},
    {"id_negative", kSports, R"([{"id":-1,"sport":"s"}])",
     "error: invalid value: integer `-1`, expected u64 at line 1 column 9"},
    {"id_string", kSports, R"([{"id":"1","sport":"s"}])",
     "error: invalid type: string \"1\", expected u64 at line 1 column 10"},
    {"id_fraction", kSports, R"([{"id":1.5,"sport":"s"}])",
     "error: invalid type: floating point `1.5`, expected u64 at line 1 column 10"},
    {"id_null", kSports, R"([{"id":null,"sport":"s"}])",
     "error: invalid type: null, expected u64 at line 1 column 11"},
    {"sport_null", kSports, R"([{"id":1,"sport":null}])",
     "error: invalid type: null, expected a string at line 1 column 21"},
    {"tags_as_list", kSports, R"([{"id":1,"sport":"s","tags":[1,2]}])",
     "error: invalid type: sequence, expected a string at line 1 column 28"},
    {"image_twice", kSports, R"([{"id":1,"sport":"s","image":null,"image":"i"}])",
     "error: duplicate field `image` at line 1 column 41"},
    {"array_form_of_8", kSports, R"([[2,"nfl",null,null,"away","5",null,"c"]])",
     R"([{"createdAt":"c","id":2,"image":null,"ordering":"away","resolution":null,)"
     R"("series":null,"sport":"nfl","tags":"5"}])"},
    {"array_form_of_7", kSports, R"([[2,"nfl",null,null,null,null,null]])",
     "error: invalid length 7, expected struct SportMetadata with 8 elements at line 1 "
     "column 35"},
    {"array_form_of_9", kSports, R"([[2,"nfl",null,null,null,null,null,null,null]])",
     "error: trailing characters at line 1 column 41"},
    {"element_is_a_number", kSports, "[5]",
     "error: invalid type: integer `5`, expected struct SportMetadata at line 1 column 2"},
    {"skipped_number_cut_off", kSports, R"([{"id":1,"sport":"s","x":1.)",
     "error: EOF while parsing a value at line 1 column 27"},
};
// The prefix separates this table from the team table, which reuses names such as empty_list and
// missing_id-style cases.
INSTANTIATE_TEST_SUITE_P(Sport, GammaSportsReading, ::testing::ValuesIn(kSportCases), case_name);

// The id is inserted as JSON text, so `"-5"` becomes the number -5 in the expected answer, not a
// string.
#define BARE_TEAM(id)                                                                          \
  "{\"abbreviation\":null,\"alias\":null,\"createdAt\":null,\"id\":" id ",\"league\":null,"   \
  "\"logo\":null,\"name\":null,\"record\":null,\"updatedAt\":null}"

const Case kTeamCases[] = {
    {"empty_list", kTeams, "[]", "[]"},
    {"answer_is_an_object", kTeams, R"({"id":1})",
     "error: invalid type: map, expected a sequence at line 1 column 0"},
    {"only_id", kTeams, R"([{"id":1}])", "[" BARE_TEAM("1") "]"},
    {"negative_id", kTeams, R"([{"id":-5}])", "[" BARE_TEAM("-5") "]"},
    {"largest_id", kTeams, R"([{"id":9223372036854775807}])",
     "[" BARE_TEAM("9223372036854775807") "]"},
    {"id_too_large", kTeams, R"([{"id":9223372036854775808}])",
     "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
    {"id_string", kTeams, R"([{"id":"1"}])",
     "error: invalid type: string \"1\", expected i64 at line 1 column 10"},
    {"id_null", kTeams, R"([{"id":null}])",
     "error: invalid type: null, expected i64 at line 1 column 11"},
    {"missing_id", kTeams, R"([{"name":"n"}])", "error: missing field `id` at line 1 column 13"},
    {"full_team", kTeams,
     R"([{"id":7,"name":"Lakers","league":"nba","record":"10-2","logo":"l.png",)"
     R"("abbreviation":"LAL","alias":"LA","createdAt":"2024-03-01T12:00:00+02:00",)"
     R"("updatedAt":"2024-03-01 12:00:00.5z","providerId":{"a":[1,[2]]}}])",
     R"([{"abbreviation":"LAL","alias":"LA","createdAt":"2024-03-01T10:00:00Z","id":7,)"
     R"("league":"nba","logo":"l.png","name":"Lakers","record":"10-2",)"
     R"("updatedAt":"2024-03-01T12:00:00.500Z"}])"},
    {"dates_in_utc_with_0_3_6_or_9_digits", kTeams,
     R"([{"id":1,"createdAt":"2024-03-05T08:20:30.1234Z","updatedAt":"2024-03-05T08:20:30.000Z"},)"
     R"({"id":2,"createdAt":"2024-03-05T08:20:30.123456789Z","updatedAt":"2024-03-05T10:20:30+02:00"}])",
     R"([{"abbreviation":null,"alias":null,"createdAt":"2024-03-05T08:20:30.123400Z","id":1,)"
     R"("league":null,"logo":null,"name":null,"record":null,"updatedAt":"2024-03-05T08:20:30Z"},)"
     R"({"abbreviation":null,"alias":null,"createdAt":"2024-03-05T08:20:30.123456789Z","id":2,)"
     R"("league":null,"logo":null,"name":null,"record":null,"updatedAt":"2024-03-05T08:20:30Z"}])"},
    {"date_with_minus_sign_character", kTeams,
     "[{\"id\":1,\"createdAt\":\"2024-03-01T22:00:00 \xE2\x88\x92" "03:30\"}]",
     R"([{"abbreviation":null,"alias":null,"createdAt":"2024-03-02T01:30:00Z","id":1,)"
     R"("league":null,"logo":null,"name":null,"record":null,"updatedAt":null}])"},
    {"date_without_offset", kTeams, R"([{"id":1,"createdAt":"2024-03-01T12:00:00"}])",
     "error: premature end of input at line 1 column 42"},
    {"date_with_text_after", kTeams, R"([{"id":1,"updatedAt":"2024-03-01T12:00:00Z and more"}])",
     "error: trailing input at line 1 column 52"},
    {"date_as_number", kTeams, R"([{"id":1,"createdAt":0}])",
     "error: invalid type: integer `0`, expected an RFC 3339 formatted date and time string "
     "at line 1 column 22"},
    {"name_twice_first_null", kTeams, R"([{"id":1,"name":null,"name":"n"}])",
     "error: duplicate field `name` at line 1 column 27"},
    {"array_form_of_9", kTeams,
     R"([[3,"n",null,null,null,null,null,"2024-01-01T00:00:00Z",null]])",
     R"([{"abbreviation":null,"alias":null,"createdAt":"2024-01-01T00:00:00Z","id":3,)"
     R"("league":null,"logo":null,"name":"n","record":null,"updatedAt":null}])"},
    {"array_form_of_8", kTeams, R"([[3,null,null,null,null,null,null,null]])",
     "error: invalid length 8, expected struct Team with 9 elements at line 1 column 39"},
    {"array_form_of_10", kTeams, R"([[3,null,null,null,null,null,null,null,null,null]])",
     "error: trailing characters at line 1 column 45"},
    {"element_is_null", kTeams, "[null]",
     "error: invalid type: null, expected struct Team at line 1 column 5"},
};
INSTANTIATE_TEST_SUITE_P(Team, GammaSportsReading, ::testing::ValuesIn(kTeamCases), case_name);

// Values no answer text carries, and the number kinds Python sees.
TEST(GammaSportsWriting, NumberKindsAndDates) {
  Team team;
  // A team's id is signed, unlike a sport's, so a negative one is valid and is written as Int; the
  // same member set to 5 below is written as UInt.
  team.id = -5;
  // Second 1483228799 is 2016-12-31T23:59:59Z. A nanosecond part of a full 1'000'000'000 stays
  // with that second and is written as `:60` instead of rolling over into 2017.
  team.created_at = json::DateTime::from_unix(1483228799, 1'000'000'000);  // a leap second
  const json::Value t = json::to_value(team);
  EXPECT_EQ(t.find("id")->kind(), json::Kind::Int);
  EXPECT_EQ(t.find("createdAt")->as_string(), "2016-12-31T23:59:60Z");

  team.id = 5;
  EXPECT_EQ(json::to_value(team).find("id")->kind(), json::Kind::UInt);

  SportMetadata sport;
  // The u64 maximum would not fit a signed integer, so it shows that the id stays unsigned all the
  // way to the value.
  sport.id = std::numeric_limits<std::uint64_t>::max();
  sport.sport = "s";
  const json::Value s = json::to_value(sport);
  EXPECT_EQ(s.find("id")->kind(), json::Kind::UInt);
  EXPECT_EQ(s.find("id")->as_uint(), std::numeric_limits<std::uint64_t>::max());
}

TEST(GammaSportsWriting, ReadRecordsHoldTheInstants) {
  // Looks at the record itself, where the tests above see just the written text. The date lies 1.5
  // seconds after the epoch, which must split into 1 second and 500'000'000 nanoseconds.
  auto teams = json::from_body<std::vector<Team>>(
      R"([{"id":1,"createdAt":"1970-01-01T00:00:01.5+00:00","updatedAt":null}])");
  // ASSERT here and on the next check ends the test before a failed result or an empty optional is
  // dereferenced.
  ASSERT_TRUE(teams) << teams.error().text();
  ASSERT_TRUE(teams->at(0).created_at.has_value());
  EXPECT_EQ(teams->at(0).created_at->unix_seconds(), 1);
  EXPECT_EQ(teams->at(0).created_at->nanosecond(), 500'000'000u);
  // A null date leaves the optional empty, the same state as a member that isn't in the body.
  EXPECT_FALSE(teams->at(0).updated_at.has_value());
}

// Each list starts with the class name, followed by the attributes in order. The comparisons are
// wrapped in parentheses because the macro would otherwise split the braced lists at their commas.
TEST(GammaSportsClasses, AttributesInOrderWithTheirKeys) {
  using V = std::vector<std::string>;
  // A sport's createdAt is kept (to_dict, str) but has no attribute.
  EXPECT_EQ(python_class<SportMetadata>(),
            (V{"SportMetadata", "id", "sport", "image", "resolution", "ordering", "tags",
               "series"}));
  // All nine members of a team have an attribute, including both dates, whose names are the
  // snake_case forms of createdAt and updatedAt.
  EXPECT_EQ(python_class<Team>(), (V{"Team", "id", "name", "league", "record", "logo",
                                     "abbreviation", "alias", "created_at", "updated_at"}));
}

}  // namespace
}  // namespace veltrane::gamma
