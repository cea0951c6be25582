/*
 * Binds each board reader to json::read_one through its result type alone, so the accepted keys
 * and their order change in the record's json_fields(), not here.
 */
#include "data/v2/records/board.hpp"

#include <utility>

namespace veltrane::data::v2 {

std::expected<LeaderboardEntry, json::Error> read_leaderboard_entry(json::Reader& r) {
  return json::read_one<LeaderboardEntry>(r);
}

std::expected<BiggestWinner, json::Error> read_biggest_winner(json::Reader& r) {
  return json::read_one<BiggestWinner>(r);
}

std::expected<std::optional<LeaderboardUserEntry>, json::Error> read_leaderboard_user_entry(
    json::Reader& r) {
  // The optional in the type argument is what admits null, which the plain row readers reject.
  return json::read_one<std::optional<LeaderboardUserEntry>>(r);
}

std::expected<std::vector<LeaderboardEntry>, json::Error> read_leaderboard_entry_list(
    json::Reader& r) {
  return json::read_one<std::vector<LeaderboardEntry>>(r);
}

std::expected<std::vector<BiggestWinner>, json::Error> read_biggest_winner_list(json::Reader& r) {
  return json::read_one<std::vector<BiggestWinner>>(r);
}

}  // namespace veltrane::data::v2
