// The holders of market outcome tokens ("/holders"): each answer element
// names a token and lists its holders. The holders reach Python only as
// plain dictionaries inside MarketHolders, keyed in snake_case.
//
//   auto answer = json::from_body<std::vector<data::MarketHolders>>(body);
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"

namespace veltrane::data {

// One holder of an outcome token: wallet, amount held, outcome index and
// the holder's public profile texts.
struct Holder {
  std::string proxy_wallet;
  std::optional<std::string> bio;
  std::optional<std::string> asset;
  std::optional<std::string> pseudonym;
  double amount = 0.0;
  std::optional<bool> display_username_public;
  std::uint32_t outcome_index = 0;
  std::optional<std::string> name;
  std::optional<std::string> profile_image;
  std::optional<std::string> profile_image_optimized;
  std::optional<bool> verified;

  static constexpr std::string_view json_name = "Holder";
  static constexpr json::RecordOptions json_options{.naming = json::Naming::SnakeCase};
  static constexpr auto json_fields() {
    using H = Holder;
    return std::array{
        json::field<&H::proxy_wallet>("proxyWallet").written("proxy_wallet"),
        json::field<&H::bio>("bio"),
        json::field<&H::asset>("asset"),
        json::field<&H::pseudonym>("pseudonym"),
        json::field<&H::amount>("amount"),
        json::field<&H::display_username_public>("displayUsernamePublic")
            .written("display_username_public"),
        json::field<&H::outcome_index>("outcomeIndex").written("outcome_index"),
        json::field<&H::name>("name"),
        json::field<&H::profile_image>("profileImage").written("profile_image"),
        // Written for to_dict and str, but the class has no attribute for it.
        json::field<&H::profile_image_optimized>("profileImageOptimized")
            .written("profile_image_optimized")
            .unexposed(),
        // Older answers end the array form before it.
        json::field<&H::verified>("verified", json::Presence::Defaulted),
    };
  }
};

// The holders of one token. Both fields are required: an absent or null
// holder list fails the element instead of reading as empty.
struct MarketHolders {
  std::string token;
  std::vector<Holder> holders;

  static constexpr std::string_view json_name = "MarketHolders";
  static constexpr json::RecordOptions json_options{.naming = json::Naming::SnakeCase};
  static constexpr auto json_fields() {
    using M = MarketHolders;
    return std::array{
        json::field<&M::token>("token"),
        json::field<&M::holders>("holders"),
    };
  }
};

// The value of one "holders" member at the reader's position: a JSON array
// of holders in either form. `out` must be empty; on failure it holds no
// usable list.
inline bool json_read_data_holder_list(json::Reader& r, std::vector<Holder>& out) {
  return json::read(r, out);
}

}  // namespace veltrane::data
