// The rankings: the trader board ("/v2/leaderboard"), the biggest winners
// and the builders board, all paged; the builder volume per time bucket and
// one wallet's standing on both trader boards ("/v2/leaderboard" with a
// "user" pair), one envelope each. None has a quota of its own.
#pragma once

#include <optional>
#include <vector>

#include "data/v2/api/args.hpp"
#include "data/v2/records/board.hpp"
#include "data/v2/records/builder_board.hpp"

namespace veltrane::data::v2 {

namespace routes {

// `category` is free text, sent as it is; the board goes out as "sort_by".
inline constexpr auto kLeaderboard = route<Page<LeaderboardEntry>>(
    Method::Get, "/v2/leaderboard", query_as<OptTimePeriod, &v2_time_period_text>("time_period"),
    query<OptText>("category"), query_as<OptLeaderboardBoard, &leaderboard_board_text>("sort_by"),
    query<OptU32>("limit"), query<OptText>("cursor"));

inline constexpr auto kBiggestWinners = route<Page<BiggestWinner>>(
    Method::Get, "/v2/biggest-winners", query_as<OptTimePeriod, &v2_time_period_text>("time_period"),
    query<OptText>("category"), query<OptU32>("limit"), query<OptText>("cursor"));

inline constexpr auto kBuildersLeaderboard = route<Page<BuilderStanding>>(
    Method::Get, "/v2/builders/leaderboard",
    query_as<OptTimePeriod, &v2_time_period_text>("time_period"), query<OptU32>("limit"),
    query<OptText>("cursor"));

// The window goes out as "interval" here.
inline constexpr auto kBuilderVolume = route<Envelope<std::vector<BuilderVolumePoint>>>(
    Method::Get, "/v2/builders/volume", query_as<OptTimePeriod, &v2_time_period_text>("interval"),
    query<OptU32>("limit"));

// No record for a wallet the service does not know ("data" absent or null).
inline constexpr auto kLeaderboardUser = route<Envelope<std::optional<LeaderboardUserEntry>>>(
    Method::Get, "/v2/leaderboard", query<std::string>("user"),
    query_as<OptTimePeriod, &v2_time_period_text>("time_period"), query<OptText>("category"));

}  // namespace routes

// The calls of requests made with the builders and setters (query.hpp).
V2Result<Page<LeaderboardEntry>> v2_get_leaderboard(CursorRequest r);
V2Result<Page<BiggestWinner>> v2_get_biggest_winners(CursorRequest r);
V2Result<Page<BuilderStanding>> v2_get_builders_leaderboard(CursorRequest r);
V2Result<std::vector<BuilderVolumePoint>> v2_get_builder_volume(core::Request r);
V2Result<std::optional<LeaderboardUserEntry>> v2_get_leaderboard_user(core::Request r);

}  // namespace veltrane::data::v2
