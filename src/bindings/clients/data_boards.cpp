// The trading-data boards: `DataApiLeaderboard`, `DataApiBuilders` and
// their blocking twins (data.hpp tells how the trading-data classes are
// spread over files).
#include "bindings/clients/data.hpp"
#include "data/api/builders.hpp"
#include "data/api/leaderboard.hpp"

namespace veltrane::bindings::data_classes {
namespace {

// The converted values are forwarded to the sender by position, so the parameters must stay in the
// order of the route's own. The three enumeration texts are first read as plain strings and
// matched by their `inside` step; the row lacks the `checked_at_call()` that the wallet's rows
// add.
constexpr auto kLeaderboardGet = row(
    "get", data::routes::kLeaderboard, array_record_list<data::TraderRanking>,
    optional("category", py::extract_string)
        .inside(&parse_leaderboard_category_arg<data::LeaderboardCategory>),
    kTimePeriod,
    optional("order_by", py::extract_string)
        .inside(&parse_leaderboard_order_by_arg<data::LeaderboardOrderBy>),
    kLimit, kOffset, optional("user", py::extract_string),
    optional("user_name", py::extract_string));

constexpr auto kBuildersLeaderboard =
    row("leaderboard", data::routes::kBuildersLeaderboard,
        array_record_list<data::BuilderRanking>, kTimePeriod, kLimit, kOffset);
// Takes no `limit` or `offset`, unlike the board above; `time_period` is its one parameter.
constexpr auto kBuildersVolume = row("volume", data::routes::kBuildersVolume,
                                     array_record_list<data::BuilderVolume>, kTimePeriod);

using LeaderboardRows = Rows<kLeaderboardGet>;
using BuilderRows = Rows<kBuildersLeaderboard, kBuildersVolume>;

}  // namespace

// `constinit` has the object ready before any dynamic initialisation, so data.cpp can register it
// whatever the order of the files.
constinit py::Class<DataState> kDataApiLeaderboard{
    .name = "DataApiLeaderboard", .methods = LeaderboardRows::async_table<kDataApiLeaderboard>};
constinit py::Class<DataState> kDataApiLeaderboardSync{
    .name = "DataApiLeaderboardSync",
    .methods = LeaderboardRows::blocking_table<kDataApiLeaderboardSync>};
// Both twins draw on `BuilderRows`, so a row added to that list reaches the awaitable and the
// blocking class together.
constinit py::Class<DataState> kDataApiBuilders{
    .name = "DataApiBuilders", .methods = BuilderRows::async_table<kDataApiBuilders>};
constinit py::Class<DataState> kDataApiBuildersSync{
    .name = "DataApiBuildersSync", .methods = BuilderRows::blocking_table<kDataApiBuildersSync>};

}  // namespace veltrane::bindings::data_classes
