// Two small per-wallet answers, each the `data` of its route's envelope:
// PortfolioValue ("/v2/value", the wallet's portfolio value in USDC) and
// UserVolume ("/v2/user-volume", traded volume over a window of whole days).
// Every field is required and none may be null; values are carried, not
// interpreted. Keys in alphabetical order, the order of the array form
// ("struct PortfolioValue with 2 elements", "struct UserVolume with 3
// elements"). Floats stay floats: a value sent as 100 is written as 100.0.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "json/reader.hpp"

namespace veltrane::data::v2 {

struct PortfolioValue {
  std::string proxy_wallet;  // as sent; not checked to be an address
  double value = 0;

  static constexpr std::string_view json_name = "PortfolioValue";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&PortfolioValue::proxy_wallet>("proxy_wallet"),
        json::field<&PortfolioValue::value>("value"),
    };
  }
};

struct UserVolume {
  std::uint64_t trade_count = 0;
  double volume = 0;
  double volume_usdc = 0;

  static constexpr std::string_view json_name = "UserVolume";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&UserVolume::trade_count>("trade_count"),
        json::field<&UserVolume::volume>("volume"),
        json::field<&UserVolume::volume_usdc>("volume_usdc"),
    };
  }
};

// One record (object or array form) at the reader's position, whitespace
// first allowed; on success the reader stands just after it. On failure only
// the positioned error comes back.
std::expected<PortfolioValue, json::Error> read_portfolio_value(json::Reader& r);
std::expected<UserVolume, json::Error> read_user_volume(json::Reader& r);

}  // namespace veltrane::data::v2
