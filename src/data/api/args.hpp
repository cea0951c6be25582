// The argument types of the trading-data route rows. An optional argument
// that is absent sends no pair. A list filter travels as one pair whose
// value is the elements joined with ","; its argument is that joined text,
// made by join_texts / join_activity_types (data/query.hpp), which give none
// for an empty list, so an empty list sends no pair.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/route.hpp"
#include "data/query.hpp"

namespace veltrane::data::routes {

using core::Method;
using core::query;
using core::query_as;
using core::route;

using OptU32 = std::optional<std::uint32_t>;
using OptI64 = std::optional<std::int64_t>;
using OptF64 = std::optional<double>;
using OptBool = std::optional<bool>;
using OptText = std::optional<std::string>;
// A list already joined with "," (join_texts, join_activity_types).
using JoinedList = std::optional<std::string>;

using OptSide = std::optional<Side>;
using OptFilterType = std::optional<FilterType>;
using OptSortDirection = std::optional<SortDirection>;
using OptTimePeriod = std::optional<LeaderboardTimePeriod>;
using OptCategory = std::optional<LeaderboardCategory>;
using OptOrderBy = std::optional<LeaderboardOrderBy>;
using OptPositionSort = std::optional<PositionSortField>;
using OptClosedPositionSort = std::optional<ClosedPositionSortField>;
using OptActivitySort = std::optional<ActivitySortField>;

}  // namespace veltrane::data::routes
