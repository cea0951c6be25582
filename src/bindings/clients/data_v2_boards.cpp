// The second-generation boards: biggest winners, the builders' board and
// the trader board, each as one page and as a page walk (data_v2_rows.hpp
// tells how the methods are spread over files).
#include "bindings/clients/data_v2_rows.hpp"
#include "data/v2/api/boards.hpp"

namespace veltrane::bindings::data_v2_classes {
namespace {

// ---- plans ----------------------------------------------------------------------------

Plan<routes::kBiggestWinners> plan_biggest_winners(OptText time_period, OptText category,
                                                   OptU32 limit, OptText cursor) {
  // A period that matches none of the known texts ends the plan here with a ValueError naming
  // `time_period`, before a request exists.
  V2_TRY(t, time_window(time_period, "time_period"));
  // The values stand in the route's order, which is also the order in which they are sent.
  // `category` is passed on as the caller wrote it, with no check against a list.
  return ArgsOf<routes::kBiggestWinners>{*t, std::move(category), limit, std::move(cursor)};
}

Plan<routes::kBuildersLeaderboard> plan_builders_leaderboard(OptText time_period, OptU32 limit,
                                                             OptText cursor) {
  // The one choice to check here; `limit` and `cursor` were already converted when the plan is
  // called.
  V2_TRY(t, time_window(time_period, "time_period"));
  return ArgsOf<routes::kBuildersLeaderboard>{*t, limit, std::move(cursor)};
}

Plan<routes::kLeaderboard> plan_leaderboard(OptText time_period, OptText category, OptText board,
                                            OptU32 limit, OptText cursor) {
  // Checked before `board`, following the order of the route's values: with both texts wrong, the
  // error names `time_period`.
  V2_TRY(t, time_window(time_period, "time_period"));
  V2_TRY(b, choose<v2::LeaderboardBoard>(board, "board", v2::kLeaderboardBoardTexts));
  return ArgsOf<routes::kLeaderboard>{*t, std::move(category), *b, limit, std::move(cursor)};
}

// ---- rows ----------------------------------------------------------------------------

constexpr auto kBiggestWinnersRows = paged_rows<routes::kBiggestWinners>(
    "biggest_winners", "iter_biggest_winners", &plan_biggest_winners, &page_of<v2::BiggestWinner>,
    "`GET /v2/biggest-winners`: the largest single winning positions in a window.",
    "Walks every page of `biggest_winners`, re-sending these filters on each one.", kTimePeriod,
    kCategory, kLimit, kCursor);
// One plan serves both methods of the pair, so `iter_builders_leaderboard` refuses a bad period at
// the call and not at its first step. The parameters listed last must match the plan's own in
// order and type.
constexpr auto kBuildersLeaderboardRows = paged_rows<routes::kBuildersLeaderboard>(
    "builders_leaderboard", "iter_builders_leaderboard", &plan_builders_leaderboard,
    &page_of<v2::BuilderStanding>,
    "`GET /v2/builders/leaderboard`: builders ranked by volume for a window.",
    "Walks every page of `builders_leaderboard`, re-sending these filters on each one.",
    kTimePeriod, kLimit, kCursor);
// `board` is read as plain text here and matched in the plan, so a non-text gives a TypeError and
// an unknown word a ValueError.
constexpr auto kLeaderboardRows = paged_rows<routes::kLeaderboard>(
    "leaderboard", "iter_leaderboard", &plan_leaderboard, &page_of<v2::LeaderboardEntry>,
    "`GET /v2/leaderboard`: the trader board. `board` picks PNL or VOLUME; volume is in shares, "
    "not USDC.",
    "Walks every page of `leaderboard`, re-sending these filters on each one.", kTimePeriod,
    kCategory, optional("board", py::extract_string), kLimit, kCursor);


// Named rows, as the tables take them by reference.
constexpr auto kBiggestWinnersRow = kBiggestWinnersRows.first;
constexpr auto kIterBiggestWinnersRow = kBiggestWinnersRows.second;
constexpr auto kBuildersLeaderboardRow = kBuildersLeaderboardRows.first;
constexpr auto kIterBuildersLeaderboardRow = kBuildersLeaderboardRows.second;
constexpr auto kLeaderboardRow = kLeaderboardRows.first;
constexpr auto kIterLeaderboardRow = kLeaderboardRows.second;

#undef V2_TRY

}  // namespace

V2Methods board_methods() {
  // A row has to be listed here to become a method; one that is defined above but left out is
  // missing from both twins. Three routes with two rows each give six entries per table.
  return V2Rows<kBiggestWinnersRow, kIterBiggestWinnersRow, kBuildersLeaderboardRow,
                kIterBuildersLeaderboardRow, kLeaderboardRow, kIterLeaderboardRow>::methods();
}

}  // namespace veltrane::bindings::data_v2_classes
