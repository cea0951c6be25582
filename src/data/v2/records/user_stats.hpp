// A wallet's profile card: the `data` of the "/v2/user-stats" answer, which
// may be null for a wallet the service does not know (no stats, distinct
// from a reading error). `all_time_pnl` (a UserPnlPoint) and `join_date` (an
// integer as sent; a date given as text is refused) are optional: absent or
// null is none, written as null. Keys in alphabetical order, the order of
// the array form ("struct UserStats with 6 elements"), where the optional
// fields must still hold their elements.
//
//   json::Reader r(envelope_data_text);
//   auto stats = v2::read_user_stats(r);  // a UserStats, none for null, or the error
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "data/v2/records/pnl.hpp"
#include "json/reader.hpp"

namespace veltrane::data::v2 {

struct UserStats {
  std::optional<UserPnlPoint> all_time_pnl;
  double biggest_win = 0;
  std::optional<std::int64_t> join_date;
  std::string proxy_wallet;
  std::uint64_t trades = 0;
  std::uint64_t views = 0;

  static constexpr std::string_view json_name = "UserStats";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&UserStats::all_time_pnl>("all_time_pnl"),
        json::field<&UserStats::biggest_win>("biggest_win"),
        json::field<&UserStats::join_date>("join_date"),
        json::field<&UserStats::proxy_wallet>("proxy_wallet"),
        json::field<&UserStats::trades>("trades"),
        json::field<&UserStats::views>("views"),
    };
  }
};

// The literal null (none) or one record in object or array form, whitespace
// first allowed; on success the reader stands just after the value. A
// misspelt null fails with "expected ident"; any other value with "invalid
// type: <found>, expected struct UserStats".
std::expected<std::optional<UserStats>, json::Error> read_user_stats(json::Reader& r);

}  // namespace veltrane::data::v2
