// The open interest of markets ("/oi"; the global quota alone).
#pragma once

#include <vector>

#include "data/api/args.hpp"
#include "data/records/open_interest.hpp"

namespace veltrane::data::routes {

// `market` is join_texts of the markets.
inline constexpr auto kOpenInterest =
    route<std::vector<OpenInterest>>(Method::Get, "/oi", query<JoinedList>("market"));

}  // namespace veltrane::data::routes
