// The trader boards of the second-generation trading-data service: a row of
// the PNL or VOLUME board ("/v2/leaderboard", a page of LeaderboardEntry),
// one wallet's standing on both boards (the same path with a `user` pair, an
// envelope of one LeaderboardUserEntry or null), and the largest single
// winning positions of a window ("/v2/biggest-winners", a page of
// BiggestWinner). Keys are snake_case, declared in alphabetical order, which
// is also the order of the array form. Only the two ranks of
// LeaderboardUserEntry are optional (absent or null: none); every other
// field is required and never null.
//
//   json::Reader r(envelope_data_text);
//   auto entry = v2::read_leaderboard_user_entry(r);  // none for null
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"

namespace veltrane::data::v2 {

struct LeaderboardEntry {
  double pnl = 0;
  std::string profile_image;
  std::uint32_t rank = 0;  // position on the board
  std::string user_id;
  std::string user_name;
  bool verified = false;
  double volume = 0;  // in shares
  std::string x_username;

  static constexpr std::string_view json_name = "LeaderboardEntry";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&LeaderboardEntry::pnl>("pnl"),
        json::field<&LeaderboardEntry::profile_image>("profile_image"),
        json::field<&LeaderboardEntry::rank>("rank"),
        json::field<&LeaderboardEntry::user_id>("user_id"),
        json::field<&LeaderboardEntry::user_name>("user_name"),
        json::field<&LeaderboardEntry::verified>("verified"),
        json::field<&LeaderboardEntry::volume>("volume"),
        json::field<&LeaderboardEntry::x_username>("x_username"),
    };
  }
};

struct LeaderboardUserEntry {
  double pnl = 0;
  std::string profile_image;
  std::optional<std::uint32_t> rank_pnl;     // none: no place on the PNL board
  std::optional<std::uint32_t> rank_volume;  // none: no place on the VOLUME board
  std::string user_id;
  std::string user_name;
  bool verified = false;
  double volume = 0;
  std::string x_username;

  static constexpr std::string_view json_name = "LeaderboardUserEntry";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&LeaderboardUserEntry::pnl>("pnl"),
        json::field<&LeaderboardUserEntry::profile_image>("profile_image"),
        json::field<&LeaderboardUserEntry::rank_pnl>("rank_pnl"),
        json::field<&LeaderboardUserEntry::rank_volume>("rank_volume"),
        json::field<&LeaderboardUserEntry::user_id>("user_id"),
        json::field<&LeaderboardUserEntry::user_name>("user_name"),
        json::field<&LeaderboardUserEntry::verified>("verified"),
        json::field<&LeaderboardUserEntry::volume>("volume"),
        json::field<&LeaderboardUserEntry::x_username>("x_username"),
    };
  }
};

struct BiggestWinner {
  std::string condition_id;
  std::int32_t event_id = 0;  // a number, unlike the other identifiers
  std::string event_slug;
  std::string event_title;
  double final_value = 0;
  double initial_value = 0;
  std::string kind;  // plain text, any string
  double pnl = 0;
  std::string position_id;
  std::string profile_image;
  std::int64_t resolved_at = 0;  // as sent; no unit assumed
  std::string user_id;
  std::string user_name;
  std::uint32_t win_rank = 0;

  static constexpr std::string_view json_name = "BiggestWinner";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&BiggestWinner::condition_id>("condition_id"),
        json::field<&BiggestWinner::event_id>("event_id"),
        json::field<&BiggestWinner::event_slug>("event_slug"),
        json::field<&BiggestWinner::event_title>("event_title"),
        json::field<&BiggestWinner::final_value>("final_value"),
        json::field<&BiggestWinner::initial_value>("initial_value"),
        json::field<&BiggestWinner::kind>("kind"),
        json::field<&BiggestWinner::pnl>("pnl"),
        json::field<&BiggestWinner::position_id>("position_id"),
        json::field<&BiggestWinner::profile_image>("profile_image"),
        json::field<&BiggestWinner::resolved_at>("resolved_at"),
        json::field<&BiggestWinner::user_id>("user_id"),
        json::field<&BiggestWinner::user_name>("user_name"),
        json::field<&BiggestWinner::win_rank>("win_rank"),
    };
  }
};

// One record (object or array form) at the reader's position, whitespace
// first allowed; on success the position is just after its closing bracket.
// On failure only the positioned error comes back. null is not a record.
std::expected<LeaderboardEntry, json::Error> read_leaderboard_entry(json::Reader& r);
std::expected<BiggestWinner, json::Error> read_biggest_winner(json::Reader& r);
// null gives none; anything else is read as one entry.
std::expected<std::optional<LeaderboardUserEntry>, json::Error> read_leaderboard_user_entry(
    json::Reader& r);

// A JSON array of rows, in order; the first failing element fails all.
std::expected<std::vector<LeaderboardEntry>, json::Error> read_leaderboard_entry_list(
    json::Reader& r);
std::expected<std::vector<BiggestWinner>, json::Error> read_biggest_winner_list(json::Reader& r);

}  // namespace veltrane::data::v2
