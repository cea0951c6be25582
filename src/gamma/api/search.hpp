// The catalogue's public search, one row (core/route.hpp), run by the
// generic senders of gamma/send.hpp. It meets the "/public-search" quota.
#pragma once

#include <string>

#include "gamma/api/args.hpp"
#include "gamma/records/search.hpp"

namespace veltrane::gamma::routes {

// The search text always goes first, as "q" (the Python parameter is
// `query`), unchanged; the other texts and numbers are the service's
// business and go unchecked.
inline constexpr auto kPublicSearch = route<SearchResponse>(
    Method::Get, "/public-search", query<std::string>("q"), query<OptU32>("limit_per_type"),
    query<OptU32>("page"), query<OptBool>("cache"), query<OptText>("events_status"),
    query<OptI64s>("events_tag"), query<OptI32>("keep_closed_markets"), query<OptText>("sort"),
    query<OptBool>("search_tags"), query<OptBool>("search_profiles"));

}  // namespace veltrane::gamma::routes
