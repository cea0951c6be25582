// The catalogue's public-profile answer and its user entries, read from
// answer bodies and written back as JSON (both readings: into records then
// written, and in one pass into the value).
#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "gamma/records/profile.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "gamma_test_util.hpp"

namespace veltrane::gamma {
namespace {

using namespace test_util;

// The answer read as a UserResponse and written; with `users_only`, only its
// "users" member is shown.
template <bool UsersOnly>
std::string run(std::string_view body, bool one_pass) {
  // The flag picks the reading: true goes from the body straight to the value, false goes through
  // a UserResponse that is then written.
  std::expected<json::Value, json::Error> value = read_written<UserResponse>(body, one_pass);
  // A failed reading becomes text with a prefix, so one expected string per case covers both
  // success and failure.
  if (!value) return "error: " + value.error().text();
  // The lookup is dereferenced without a check, which relies on the written profile having "users"
  // even when the body lacks it; the case only_the_required shows it written as an empty list.
  if constexpr (UsersOnly) return json::to_compact(*value->find("users"));
  return json::to_compact(*value);
}

// Each case holds one of these two functions, so a table row chooses whether the whole profile or
// only its users are compared.
constexpr Run kProfile = run<false>;
constexpr Run kUsers = run<true>;


// Both tests below run over every row of the two tables, with the same expected text. A change to
// one reading that alters a result or an error position therefore fails against the other.
class GammaProfileReading : public ::testing::TestWithParam<Case> {};

TEST_P(GammaProfileReading, IntoRecordsThenWritten) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body, false), c.expected) << "body: " << c.body;
}

TEST_P(GammaProfileReading, InOnePass) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body, true), c.expected) << "body: " << c.body;
}



// The three members every profile must have, and a body around its users.
#define TIER R"("takerTier":1,"takerTierName":"Bronze","weightedVolume":2.5)"
// Built by joining adjacent literals, so the argument must be a string literal itself. The text
// before it is 69 characters long, so the users value starts at column 70, from which the columns
// in the user cases can be counted.
#define WITH_USERS(users) "{" TIER ",\"users\":" users "}"

// Written members are sorted by key, unknown ones are dropped and absent optional ones become
// null; the integer 12 is written as 12.0 because the volume is a double. A missing member is
// reported at the closing brace, column 40 for the body without takerTier. A profile may also be
// an array in field order: the last of its 14 elements, the users, may be left out, so 13 pass, 12
// lack the volume and a fifteenth is trailing input.
const Case kProfileCases[] = {
    {"full_profile", kProfile,
     R"({"proxyWallet":"0xw","name":"n","createdAt":"2024-01-01T00:00:00.000Z",)"
     R"("profileImage":"i","displayUsernamePublic":true,"bio":"b","pseudonym":"p",)"
     R"("xUsername":"x","discordUsername":"d","verifiedBadge":false,"takerTier":-2,)"
     R"("takerTierName":"None","weightedVolume":12,"users":[{"id":"1","creator":true}],)"
     R"("unknown":{"a":[[]]}})",
     R"({"bio":"b","createdAt":"2024-01-01T00:00:00.000Z","discordUsername":"d",)"
     R"("displayUsernamePublic":true,"name":"n","profileImage":"i","proxyWallet":"0xw",)"
     R"("pseudonym":"p","takerTier":-2,"takerTierName":"None","users":[)"
     R"({"communityMod":false,"creator":true,"id":"1","mod":false}],"verifiedBadge":false,)"
     R"("weightedVolume":12.0,"xUsername":"x"})"},
    {"only_the_required", kProfile, "{" TIER "}",
     R"({"bio":null,"createdAt":null,"discordUsername":null,"displayUsernamePublic":null,)"
     R"("name":null,"profileImage":null,"proxyWallet":null,"pseudonym":null,"takerTier":1,)"
     R"("takerTierName":"Bronze","users":[],"verifiedBadge":null,"weightedVolume":2.5,)"
     R"("xUsername":null})"},
    {"without_taker_tier", kProfile, R"({"takerTierName":"t","weightedVolume":0})",
     "error: missing field `takerTier` at line 1 column 40"},
    {"without_weighted_volume", kProfile, R"({"takerTier":1,"takerTierName":"t"})",
     "error: missing field `weightedVolume` at line 1 column 35"},
    {"weighted_volume_null", kProfile,
     R"({"takerTier":1,"takerTierName":"t","weightedVolume":null})",
     "error: invalid type: null, expected f64 at line 1 column 56"},
    {"array_form_of_13", kProfile,
     R"([null,null,null,null,null,null,null,null,null,null,3,"Gold",1.5])",
     R"({"bio":null,"createdAt":null,"discordUsername":null,"displayUsernamePublic":null,)"
     R"("name":null,"profileImage":null,"proxyWallet":null,"pseudonym":null,"takerTier":3,)"
     R"("takerTierName":"Gold","users":[],"verifiedBadge":null,"weightedVolume":1.5,)"
     R"("xUsername":null})"},
    {"array_form_of_12", kProfile, R"([null,null,null,null,null,null,null,null,null,null,3,"G"])",
     "error: invalid length 12, expected struct UserResponse with 14 elements at line 1 "
     "column 57"},
    {"array_form_of_15", kProfile,
     R"([null,null,null,null,null,null,null,null,null,null,3,"G",1,[],null])",
     "error: trailing characters at line 1 column 63"},
    {"null", kProfile, "null",
     "error: invalid type: null, expected struct UserResponse at line 1 column 4"},
    {"list", kProfile, "[[]]",
     "error: invalid type: sequence, expected a string at line 1 column 1"},
};
// The two tables share one fixture class, so the suite prefix is what keeps their test names
// apart.
INSTANTIATE_TEST_SUITE_P(UserResponse, GammaProfileReading, ::testing::ValuesIn(kProfileCases),
                         case_name);

// Null, absent and empty users all give an empty list, but null is refused for a flag: only an
// absent flag reads as false. In array form the order is id, creator, mod, communityMod, so
// ["7",true] sets creator. A repeated key is refused at the key, before its value: the second
// "mod" ends at column 96. A null counts as an occurrence, so users given as null and then as a
// list is a duplicate.
const Case kUserCases[] = {
    {"users_null_is_empty", kUsers, WITH_USERS("null"), "[]"},
    {"users_absent_is_empty", kUsers, "{" TIER "}", "[]"},
    {"users_empty", kUsers, WITH_USERS("[]"), "[]"},
    {"users_misspelt_null", kUsers, WITH_USERS("nil"),
     "error: expected ident at line 1 column 71"},
    {"users_object", kUsers, WITH_USERS("{}"),
     "error: invalid type: map, expected a sequence at line 1 column 69"},
    {"users_string", kUsers, WITH_USERS("\"7\""),
     "error: invalid type: string \"7\", expected a sequence at line 1 column 72"},
    {"only_id", kUsers, WITH_USERS(R"([{"id":"7"}])"),
     R"([{"communityMod":false,"creator":false,"id":"7","mod":false}])"},
    {"flags_in_order", kUsers,
     WITH_USERS(R"([{"id":"7","communityMod":true,"mod":true},{"id":"8","creator":true}])"),
     R"([{"communityMod":true,"creator":false,"id":"7","mod":true},)"
     R"({"communityMod":false,"creator":true,"id":"8","mod":false}])"},
    {"mod_twice", kUsers, WITH_USERS(R"([{"id":"7","mod":true,"mod":false}])"),
     "error: duplicate field `mod` at line 1 column 96"},
    {"without_id", kUsers, WITH_USERS(R"([{"creator":true}])"),
     "error: missing field `id` at line 1 column 86"},
    {"flag_null", kUsers, WITH_USERS(R"([{"id":"7","creator":null}])"),
     "error: invalid type: null, expected a boolean at line 1 column 94"},
    {"flag_string", kUsers, WITH_USERS(R"([{"id":"7","creator":"true"}])"),
     "error: invalid type: string \"true\", expected a boolean at line 1 column 96"},
    {"id_number", kUsers, WITH_USERS(R"([{"id":7}])"),
     "error: invalid type: integer `7`, expected a string at line 1 column 77"},
    {"array_of_one", kUsers, WITH_USERS(R"([["7"]])"),
     R"([{"communityMod":false,"creator":false,"id":"7","mod":false}])"},
    {"array_of_two", kUsers, WITH_USERS(R"([["7",true]])"),
     R"([{"communityMod":false,"creator":true,"id":"7","mod":false}])"},
    {"array_of_four", kUsers, WITH_USERS(R"([["7",false,true,true]])"),
     R"([{"communityMod":true,"creator":false,"id":"7","mod":true}])"},
    {"array_of_none", kUsers, WITH_USERS("[[]]"),
     "error: invalid length 0, expected struct UserInfo with 4 elements at line 1 column 72"},
    {"array_of_five", kUsers, WITH_USERS(R"([["7",false,false,false,false]])"),
     "error: trailing characters at line 1 column 94"},
    {"array_flag_null", kUsers, WITH_USERS(R"([["7",null]])"),
     "error: invalid type: null, expected a boolean at line 1 column 79"},
    {"null_entry", kUsers, WITH_USERS("[null]"),
     "error: invalid type: null, expected struct UserInfo at line 1 column 74"},
    {"key_case_matters", kUsers, WITH_USERS(R"([{"id":"7","Mod":true}])"),
     R"([{"communityMod":false,"creator":false,"id":"7","mod":false}])"},
    {"users_twice_first_null", kUsers, "{" TIER R"(,"users":null,"users":[]})",
     "error: duplicate field `users` at line 1 column 81"},
};
INSTANTIATE_TEST_SUITE_P(UserInfo, GammaProfileReading, ::testing::ValuesIn(kUserCases),
                         case_name);

TEST(GammaProfileWriting, WeightedVolumeThatIsNotFiniteIsNull) {
  UserResponse profile;
  profile.taker_tier = 4;
  profile.taker_tier_name = "t";
  // JSON has no infinity, so the writer puts null. That output cannot be read back, since the
  // reader refuses a null weightedVolume.
  profile.weighted_volume = std::numeric_limits<double>::infinity();
  // Positional, in the order id, creator, moderator, community_mod. The differing flags would
  // expose a swap of the last two, as the expected text has mod false and communityMod true.
  profile.users.push_back({"u", true, false, true});
  const json::Value v = json::to_value(profile);
  EXPECT_TRUE(v.find("weightedVolume")->is_null());
  // The field is signed, as the -2 in full_profile shows, yet a value that is not negative is
  // written as the unsigned kind.
  EXPECT_EQ(v.find("takerTier")->kind(), json::Kind::UInt);
  EXPECT_EQ(json::to_compact(*v.find("users")),
            R"([{"communityMod":true,"creator":true,"id":"u","mod":false}])");
}

TEST(GammaProfileClasses, AttributesInOrderWithTheirKeys) {
  using V = std::vector<std::string>;
  // An entry has the form attribute=key where the key is not just the camel-case form of the
  // attribute: proxy is read from proxyWallet, while created_at stands alone for createdAt. The
  // order is also that of the array form, where ten optional members come before taker_tier, so
  // moving a field changes which element it is read from.
  EXPECT_EQ(python_class<UserResponse>(),
            (V{"UserResponse", "proxy=proxyWallet", "name", "created_at", "profile_image",
               "display_username_public", "bio", "pseudonym", "x_username", "discord_username",
               "verified_badge", "taker_tier", "taker_tier_name", "weighted_volume", "users"}));
  // Here too the order is the one in which array entries are read, with moderator third under the
  // key mod.
  EXPECT_EQ(python_class<UserInfo>(),
            (V{"UserInfo", "id", "creator", "moderator=mod", "community_mod"}));
}

}  // namespace
}  // namespace veltrane::gamma
