// The ranking rows: the trader leaderboard (written under the service's
// camelCase keys) and the builder leaderboard and builder volume (written
// in snake_case), read in both forms and written back; each case runs
// through the records and through the one-pass reading, which must agree.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "data/records/builder.hpp"
#include "data/records/leaderboard.hpp"
#include "data_records_b_util.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace veltrane::data {
namespace {

using test_util::Case;
using test_util::read;
using test_util::Reading;

// Each constant is the address of one instantiation of the same reader template, so a case can
// carry its record type as a plain value and all three tables can feed the one Reading suite. A
// new record type needs a constant here and a table of its own.
constexpr auto kTraders = &read<std::vector<TraderRanking>>;
constexpr auto kRanking = &read<std::vector<BuilderRanking>>;
constexpr auto kVolume = &read<std::vector<BuilderVolume>>;

// The row expected from three different bodies: optional keys left out, some of them given as
// null, and the positional array. A missing optional and a null one are therefore the same after
// reading, and both are written as null. Keys come out in alphabetical order, and an integer in a
// number field comes out as a double, so `12` returns as `12.0`.
constexpr std::string_view kTraderMinimal =
    R"([{"pnl":-1.5,"profileImage":null,"proxyWallet":"0xw","rank":"3","userName":null,)"
    R"("verifiedBadge":null,"vol":12.0,"xUsername":null}])";

INSTANTIATE_TEST_SUITE_P(
    Traders, Reading,
    ::testing::Values(
        Case{"empty", kTraders, " \t[ ]\r\n", "[]"},
        Case{"full_with_extra_keys", kTraders,
             R"([{"rank":"1","proxyWallet":"0xw","userName":"u","vol":2.5,"pnl":3,)"
             R"("profileImage":"p","xUsername":"x","verifiedBadge":true,"extra":[{"a":{}}],"n":1}])",
             R"([{"pnl":3.0,"profileImage":"p","proxyWallet":"0xw","rank":"1","userName":"u",)"
             R"("verifiedBadge":true,"vol":2.5,"xUsername":"x"}])"},
        Case{"required_only", kTraders, R"([{"rank":"3","proxyWallet":"0xw","vol":12,"pnl":-1.5}])",
             kTraderMinimal},
        Case{"optional_nulls", kTraders,
             R"([{"rank":"3","proxyWallet":"0xw","userName":null,"vol":12,"pnl":-1.5,)"
             R"("verifiedBadge":null}])",
             kTraderMinimal},
        Case{"array_eight", kTraders, R"([["3","0xw",null,12,-1.5,null,null,null]])", kTraderMinimal},
        Case{"array_seven", kTraders, R"([["3","0xw",null,12,-1.5,null,null]])",
             "error: invalid length 7, expected struct TraderRanking with 8 elements at line 1 "
             "column 35"},
        Case{"array_nine", kTraders, R"([["3","0xw",null,12,-1.5,null,null,null,1]])",
             "error: trailing characters at line 1 column 41"},
        Case{"rank_number", kTraders, R"([{"rank":3}])",
             "error: invalid type: integer `3`, expected a string at line 1 column 10"},
        Case{"vol_string", kTraders, R"([{"vol":"12.5"}])",
             "error: invalid type: string \"12.5\", expected f64 at line 1 column 14"},
        Case{"badge_string", kTraders, R"([{"verifiedBadge":"yes"}])",
             "error: invalid type: string \"yes\", expected a boolean at line 1 column 23"},
        Case{"user_name_twice_after_null", kTraders, R"([{"userName":null,"userName":"u"}])",
             "error: duplicate field `userName` at line 1 column 28"},
        Case{"missing_rank_and_pnl", kTraders, R"([{"proxyWallet":"0xw","vol":1}])",
             "error: missing field `rank` at line 1 column 30"},
        Case{"missing_pnl", kTraders, R"([{"rank":"1","proxyWallet":"0xw","vol":1}])",
             "error: missing field `pnl` at line 1 column 41"},
        Case{"row_string", kTraders, R"(["1"])",
             "error: invalid type: string \"1\", expected struct TraderRanking at line 1 column 4"},
        Case{"body_null", kTraders, "null",
             "error: invalid type: null, expected a sequence at line 1 column 4"},
        Case{"body_object", kTraders, "{}",
             "error: invalid type: map, expected a sequence at line 1 column 0"},
        Case{"body_empty", kTraders, "", "error: EOF while parsing a value at line 1 column 0"},
        Case{"body_blank", kTraders, " \n\t", "error: EOF while parsing a value at line 2 column 1"},
        Case{"trailing_letter", kTraders, "[] x", "error: trailing characters at line 1 column 4"},
        Case{"trailing_comma", kTraders, R"([["3","0xw",null,12,-1.5,null,null,null],])",
             "error: trailing comma at line 1 column 42"},
        Case{"unclosed", kTraders, "[", "error: EOF while parsing a list at line 1 column 1"}),
    test_util::case_name);

// The user count is 2^64 - 1, the largest u64. A double cannot hold it and would round it up to
// 2^64, so this row fails if the count ever passes through floating point on the way in or out.
// The volume of 100 is a double and gains its `.0`.
constexpr std::string_view kRankingRow =
    R"([{"active_users":18446744073709551615,"builder":"b","builder_logo":null,"rank":"1",)"
    R"("verified":true,"volume":100.0}])";

// The input key is `activeUsers` but the output key is `active_users`. The snake_case form is not
// accepted on input: it is skipped like an unknown key, and the row then fails for lack of
// `activeUsers`. An object may omit the logo, but an array may not, so five elements fail at the
// closing bracket in column 40. A count must be an integer token: `-1` is an invalid value, while
// `2.0` is an invalid type even though it is whole. When several fields are missing, the first in
// record order is named, here `volume` before `verified`.
INSTANTIATE_TEST_SUITE_P(
    BuilderRankings, Reading,
    ::testing::Values(
        Case{"object_logo_missing", kRanking,
             R"([{"rank":"1","builder":"b","volume":100,"activeUsers":18446744073709551615,)"
             R"("verified":true}])",
             kRankingRow},
        Case{"object_logo_null", kRanking,
             R"([{"builderLogo":null,"rank":"1","builder":"b","volume":100,)"
             R"("activeUsers":18446744073709551615,"verified":true}])",
             kRankingRow},
        Case{"object_logo_text", kRanking,
             R"([{"rank":"2","builder":"b","volume":0.5,"activeUsers":3,"verified":false,)"
             R"("builderLogo":"l"}])",
             R"([{"active_users":3,"builder":"b","builder_logo":"l","rank":"2","verified":false,)"
             R"("volume":0.5}])"},
        Case{"array_six", kRanking, R"([["1","b",100,18446744073709551615,true,null]])", kRankingRow},
        Case{"array_five", kRanking, R"([["1","b",100,18446744073709551615,true]])",
             "error: invalid length 5, expected struct BuilderRanking with 6 elements at line 1 "
             "column 40"},
        Case{"array_seven", kRanking, R"([["1","b",100,1,true,null,1]])",
             "error: trailing characters at line 1 column 27"},
        Case{"rank_number", kRanking, R"([{"rank":1}])",
             "error: invalid type: integer `1`, expected a string at line 1 column 10"},
        Case{"logo_null_then_again", kRanking, R"([{"builderLogo":null,"builderLogo":"l"}])",
             "error: duplicate field `builderLogo` at line 1 column 34"},
        Case{"active_users_negative", kRanking, R"([{"activeUsers":-1}])",
             "error: invalid value: integer `-1`, expected u64 at line 1 column 18"},
        Case{"active_users_fraction", kRanking, R"([{"activeUsers":2.0}])",
             "error: invalid type: floating point `2.0`, expected u64 at line 1 column 19"},
        Case{"verified_missing_last", kRanking,
             R"([{"rank":"1","builder":"b","volume":1,"activeUsers":1}])",
             "error: missing field `verified` at line 1 column 54"},
        Case{"volume_missing_before_verified", kRanking, R"([{"rank":"1","builder":"b"}])",
             "error: missing field `volume` at line 1 column 27"},
        Case{"snake_case_key_skipped", kRanking,
             R"([{"rank":"1","builder":"b","volume":1,"active_users":1,"verified":true}])",
             "error: missing field `activeUsers` at line 1 column 71"},
        Case{"verified_null", kRanking, R"([{"verified":null}])",
             "error: invalid type: null, expected a boolean at line 1 column 17"},
        Case{"row_number", kRanking, "[1]",
             "error: invalid type: integer `1`, expected struct BuilderRanking at line 1 column 2"}),
    test_util::case_name);

// Shared by the object and the array case, so both forms must give the same record. The logo is
// absent from the object and null in the array.
constexpr std::string_view kVolumeRow =
    R"([{"active_users":12,"builder":"b","builder_logo":null,"dt":"2025-01-01","rank":"7",)"
    R"("verified":true,"volume":100.0}])";

// The array order differs from that of the builder ranking: date, builder, logo, verified, volume,
// active users, rank. With the logo third, a null has to hold its place or the later values would
// shift. Unknown keys are skipped with whatever they contain and are not checked for repeats,
// which is why `more` may appear twice. `1e3` is refused as a count because an exponent makes the
// token floating point, and the message shows it as `1000.0`. With builder and rank both missing,
// builder is reported because it comes first in the record.
INSTANTIATE_TEST_SUITE_P(
    BuilderVolumes, Reading,
    ::testing::Values(
        Case{"object_with_extra_keys", kVolume,
             R"([{"dt":"2025-01-01","builder":"b","verified":true,"volume":100,"activeUsers":12,)"
             R"("rank":"7","more":{"x":[1,[2]]},"more":null}])",
             kVolumeRow},
        Case{"array_seven", kVolume, R"([["2025-01-01","b",null,true,100,12,"7"]])", kVolumeRow},
        Case{"array_six", kVolume, R"([["2025-01-01","b",null,true,100,12]])",
             "error: invalid length 6, expected struct BuilderVolume with 7 elements at line 1 "
             "column 36"},
        Case{"array_eight", kVolume, R"([["d","b",null,true,1,1,"7",1]])",
             "error: trailing characters at line 1 column 29"},
        Case{"logo_text", kVolume,
             R"([{"dt":"d","builder":"b","builderLogo":"l","verified":false,"volume":0.25,)"
             R"("activeUsers":0,"rank":"1"}])",
             R"([{"active_users":0,"builder":"b","builder_logo":"l","dt":"d","rank":"1",)"
             R"("verified":false,"volume":0.25}])"},
        Case{"verified_null", kVolume, R"([{"verified":null}])",
             "error: invalid type: null, expected a boolean at line 1 column 17"},
        Case{"verified_missing", kVolume,
             R"([{"dt":"d","builder":"b","volume":1,"activeUsers":1,"rank":"1"}])",
             "error: missing field `verified` at line 1 column 63"},
        Case{"active_users_negative", kVolume, R"([{"activeUsers":-1}])",
             "error: invalid value: integer `-1`, expected u64 at line 1 column 18"},
        Case{"active_users_exponent", kVolume, R"([{"activeUsers":1e3}])",
             "error: invalid type: floating point `1000.0`, expected u64 at line 1 column 19"},
        Case{"active_users_fraction", kVolume, R"([{"activeUsers":12.5}])",
             "error: invalid type: floating point `12.5`, expected u64 at line 1 column 20"},
        Case{"volume_string", kVolume, R"([{"volume":"100"}])",
             "error: invalid type: string \"100\", expected f64 at line 1 column 16"},
        Case{"dt_number", kVolume, R"([{"dt":1}])",
             "error: invalid type: integer `1`, expected a string at line 1 column 8"},
        Case{"rank_number", kVolume, R"([{"rank":1}])",
             "error: invalid type: integer `1`, expected a string at line 1 column 10"},
        Case{"snake_case_key_skipped", kVolume,
             R"([{"dt":"d","builder":"b","verified":true,"volume":1,"active_users":1,"rank":"1"}])",
             "error: missing field `activeUsers` at line 1 column 80"},
        Case{"missing_builder_and_rank", kVolume,
             R"([{"dt":"d","verified":true,"volume":1,"activeUsers":1}])",
             "error: missing field `builder` at line 1 column 54"},
        Case{"row_string", kVolume, R"(["r"])",
             "error: invalid type: string \"r\", expected struct BuilderVolume at line 1 column 4"},
        Case{"body_null", kVolume, "null",
             "error: invalid type: null, expected a sequence at line 1 column 4"},
        Case{"body_blank", kVolume, "  ", "error: EOF while parsing a value at line 1 column 2"},
        Case{"trailing_text", kVolume, "[]]", "error: trailing characters at line 1 column 3"}),
    test_util::case_name);

// Each list starts with the class name and goes on with `attribute=key` pairs. The pairs follow
// record order, which is also the order of the positional arrays above, not the alphabetical order
// of the written rows. Reordering a record's fields would show up here and in the array cases.
TEST(BoardRecordClasses, ShowTheirAttributesUnderTheWrittenKeys) {
  // Only the trader record has attributes that differ from their keys, such as `proxy_wallet` and
  // `proxyWallet`. The parentheses around the vector keep the preprocessor from splitting the
  // braced list at its commas into extra macro arguments.
  EXPECT_EQ(test_util::python_class<TraderRanking>(),
            (std::vector<std::string>{"TraderRanking", "rank=rank", "proxy_wallet=proxyWallet",
                                      "user_name=userName", "vol=vol", "pnl=pnl",
                                      "profile_image=profileImage", "x_username=xUsername",
                                      "verified_badge=verifiedBadge"}));
  // Both builder records list snake_case on each side, although they are read from camelCase: the
  // key shown is the one written, not the one read.
  EXPECT_EQ(test_util::python_class<BuilderRanking>(),
            (std::vector<std::string>{"BuilderRanking", "rank=rank", "builder=builder",
                                      "volume=volume", "active_users=active_users",
                                      "verified=verified", "builder_logo=builder_logo"}));
  EXPECT_EQ(test_util::python_class<BuilderVolume>(),
            (std::vector<std::string>{"BuilderVolume", "dt=dt", "builder=builder",
                                      "builder_logo=builder_logo", "verified=verified",
                                      "volume=volume", "active_users=active_users", "rank=rank"}));
}

// The named readers: a whole body into rows, and one row at a reader's
// position.
TEST(BoardReaders, ReadWholeBodiesAndSingleRows) {
  auto traders = read_trader_ranking_list(R"([{"rank":"1","proxyWallet":"w","vol":1,"pnl":2}])");
  // ASSERT leaves the test at once, which the lines below depend on, since they dereference the
  // result. The size check does the same for the index into the rows.
  ASSERT_TRUE(traders.has_value());
  ASSERT_EQ(traders->size(), 1u);
  EXPECT_EQ((*traders)[0].rank, "1");
  // The body gives the integer `2`, and the field holds it as a double.
  EXPECT_EQ((*traders)[0].pnl, 2.0);
  EXPECT_FALSE((*traders)[0].user_name.has_value());

  // Four required fields are absent, and `verified` is named because it comes before volume,
  // active users and rank in the record. The logo comes earlier still but is optional, so it is
  // passed over. The closing brace is character 25, where the lack is noticed.
  auto volumes = read_builder_volume_list(R"([{"dt":"d","builder":"b"}])");
  ASSERT_FALSE(volumes.has_value());
  EXPECT_EQ(volumes.error().text(), "missing field `verified` at line 1 column 25");

  // The text after the array must not matter: the single-row reader takes one value at the
  // reader's position and leaves the rest to its caller. The whole-body reading is stricter and
  // refuses `[]]` for its trailing character.
  json::Reader r(R"(["d","b","l",false,1.5,9,"2"] tail)");
  BuilderVolume row;
  // Success is the returned bool and the values go into `row`, so the row is worth looking at only
  // after this check has passed.
  ASSERT_TRUE(read_builder_volume(r, row));
  EXPECT_EQ(row.builder_logo, "l");
  EXPECT_EQ(row.active_users, 9u);
  EXPECT_EQ(row.rank, "2");

  // A failed single-row read returns false and leaves its error in the reader, unlike the list
  // readers, which carry the error in their result. The caller has to keep the reader to learn the
  // reason.
  json::Reader bad(R"(7)");
  TraderRanking ranking;
  EXPECT_FALSE(read_trader_ranking(bad, ranking));
  EXPECT_EQ(bad.error().text(), "invalid type: integer `7`, expected struct TraderRanking at line 1 column 1");
}

}  // namespace
}  // namespace veltrane::data
