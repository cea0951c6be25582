// The trader leaderboard ("/v1/leaderboard"): one row per trader. Rows are
// written for Python under the service's own camelCase keys.
//
//   auto rows = data::read_trader_ranking_list(body);
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"

namespace veltrane::data {

// `rank` is the service's text, never a number.
struct TraderRanking {
  std::string rank;
  std::string proxy_wallet;
  std::optional<std::string> user_name;
  double vol = 0.0;
  double pnl = 0.0;
  std::optional<std::string> profile_image;
  std::optional<std::string> x_username;
  std::optional<bool> verified_badge;

  static constexpr std::string_view json_name = "TraderRanking";
  static constexpr json::RecordOptions json_options{.naming = json::Naming::SnakeCase};
  static constexpr auto json_fields() {
    using T = TraderRanking;
    return std::array{
        json::field<&T::rank>("rank"),
        json::field<&T::proxy_wallet>("proxyWallet"),
        json::field<&T::user_name>("userName"),
        json::field<&T::vol>("vol"),
        json::field<&T::pnl>("pnl"),
        json::field<&T::profile_image>("profileImage"),
        json::field<&T::x_username>("xUsername"),
        json::field<&T::verified_badge>("verifiedBadge"),
    };
  }
};

// One row at the reader's position, in object or array form.
inline bool read_trader_ranking(json::Reader& r, TraderRanking& out) { return json::read(r, out); }

// A whole answer body: one JSON array of rows, only whitespace after it.
inline std::expected<std::vector<TraderRanking>, json::Error> read_trader_ranking_list(
    std::string_view body) {
  return json::from_body<std::vector<TraderRanking>>(body);
}

}  // namespace veltrane::data
