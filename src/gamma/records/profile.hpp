// The catalogue's public-profile answer ("/public-profile"): one wallet's
// profile with its user entries. Described once; the JSON platform reads and
// writes it:
//
//   auto profile = json::from_body<gamma::UserResponse>(body);
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"

namespace veltrane::gamma {

// One user entry: an id and three role flags. A flag that is left out (or
// that an array form ends before) is false; null is refused for them.
struct UserInfo {
  std::string id;
  bool creator = false;
  bool mod = false;
  bool community_mod = false;

  static constexpr std::string_view json_name = "UserInfo";
  static constexpr json::RecordOptions json_options{.naming = json::Naming::SnakeCase,
                                                    .skipped_number_eof = true};
  static constexpr auto json_fields() {
    return std::array{
        json::field<&UserInfo::id>("id"),
        json::field<&UserInfo::creator>("creator", json::Presence::Defaulted),
        json::field<&UserInfo::mod>("mod", json::Presence::Defaulted).fixed("moderator"),
        json::field<&UserInfo::community_mod>("communityMod", json::Presence::Defaulted),
    };
  }
};

// The user entries of a profile: a JSON array of UserInfo, or null, which
// is the empty list like a missing one.
bool read_user_info_list(json::Reader& r, std::vector<UserInfo>& out);

struct UserResponse {
  std::optional<std::string> proxy_wallet;
  std::optional<std::string> name;
  std::optional<std::string> created_at;  // text as sent
  std::optional<std::string> profile_image;
  std::optional<bool> display_username_public;
  std::optional<std::string> bio;
  std::optional<std::string> pseudonym;
  std::optional<std::string> x_username;
  std::optional<std::string> discord_username;
  std::optional<bool> verified_badge;
  std::int64_t taker_tier = 0;
  std::string taker_tier_name;
  double weighted_volume = 0.0;  // not finite -> written as null
  std::vector<UserInfo> users;

  static constexpr std::string_view json_name = "UserResponse";
  static constexpr json::RecordOptions json_options{.naming = json::Naming::SnakeCase,
                                                    .skipped_number_eof = true};
  static constexpr auto json_fields() {
    return std::array{
        json::field<&UserResponse::proxy_wallet>("proxyWallet").fixed("proxy"),
        json::field<&UserResponse::name>("name"),
        json::field<&UserResponse::created_at>("createdAt"),
        json::field<&UserResponse::profile_image>("profileImage"),
        json::field<&UserResponse::display_username_public>("displayUsernamePublic"),
        json::field<&UserResponse::bio>("bio"),
        json::field<&UserResponse::pseudonym>("pseudonym"),
        json::field<&UserResponse::x_username>("xUsername"),
        json::field<&UserResponse::discord_username>("discordUsername"),
        json::field<&UserResponse::verified_badge>("verifiedBadge"),
        json::field<&UserResponse::taker_tier>("takerTier"),
        json::field<&UserResponse::taker_tier_name>("takerTierName"),
        json::field<&UserResponse::weighted_volume>("weightedVolume"),
        json::field<&UserResponse::users, read_user_info_list>("users",
                                                               json::Presence::Defaulted),
    };
  }
};

}  // namespace veltrane::gamma
