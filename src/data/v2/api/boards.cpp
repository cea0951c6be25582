/*
 * Hands finished ranking and builder requests to the v2 send: the three boards come back as pages
 * and take a CursorRequest, the other two as the bare payload of an envelope.
 */
#include "data/v2/api/boards.hpp"

#include <utility>

namespace veltrane::data::v2 {

// Compiled here once, not in every file that calls them.
V2Result<Page<LeaderboardEntry>> v2_get_leaderboard(CursorRequest r) {
  return v2_send_page<LeaderboardEntry>(std::move(r));
}

V2Result<Page<BiggestWinner>> v2_get_biggest_winners(CursorRequest r) {
  return v2_send_page<BiggestWinner>(std::move(r));
}

V2Result<Page<BuilderStanding>> v2_get_builders_leaderboard(CursorRequest r) {
  return v2_send_page<BuilderStanding>(std::move(r));
}

V2Result<std::vector<BuilderVolumePoint>> v2_get_builder_volume(core::Request r) {
  return v2_send_envelope<std::vector<BuilderVolumePoint>>(std::move(r));
}

// The optional payload makes an unknown wallet a successful empty result, not an error.
V2Result<std::optional<LeaderboardUserEntry>> v2_get_leaderboard_user(core::Request r) {
  return v2_send_envelope<std::optional<LeaderboardUserEntry>>(std::move(r));
}

}  // namespace veltrane::data::v2
