// The holders of markets ("/holders"; the global quota alone).
#pragma once

#include <vector>

#include "data/api/args.hpp"
#include "data/records/holder.hpp"

namespace veltrane::data::routes {

// `market` is join_texts of the markets.
inline constexpr auto kHolders =
    route<std::vector<MarketHolders>>(Method::Get, "/holders", query<JoinedList>("market"),
                                      query<OptU32>("limit"), query<OptU32>("minBalance"));

}  // namespace veltrane::data::routes
