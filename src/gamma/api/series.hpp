// The catalogue's series routes, one row each (core/route.hpp), run by the
// generic senders of gamma/send.hpp. No route quota covers "/series": they
// meet the global quota alone.
#pragma once

#include <vector>

#include "gamma/api/args.hpp"
#include "gamma/records/series.hpp"

namespace veltrane::gamma::routes {

inline constexpr auto kSeries =
    route<SeriesData>(Method::Get, "/series/{}", segment("id"), query<OptBool>("include_chat"));
inline constexpr auto kSeriesList = route<std::vector<SeriesData>>(
    Method::Get, "/series", query<OptU32>("limit"), query<OptU32>("offset"),
    query<OptBool>("ascending"), query<OptBool>("closed"), query<OptTexts>("slug"),
    query<OptBool>("include_chat"), query<OptText>("recurrence"));

}  // namespace veltrane::gamma::routes
