// The catalogue's market routes, one row each (core/route.hpp), run by the
// generic senders of gamma/send.hpp. All four meet the "/markets" quota.
#pragma once

#include <string_view>
#include <vector>

#include "gamma/api/args.hpp"
#include "gamma/records/market.hpp"
#include "gamma/records/tag.hpp"

namespace veltrane::gamma::routes {

// The service has no "open" key: open is sent as "closed" with the opposite
// value, independently of the closed argument (both pairs go when both are
// given, closed first).
constexpr std::string_view closed_from_open(bool open) noexcept { return open ? "false" : "true"; }

inline constexpr auto kMarket = route<Market>(Method::Get, "/markets/{}", segment("id"),
                                              query<OptBool>("include_tag"));
inline constexpr auto kMarketBySlug = route<Market>(Method::Get, "/markets/slug/{}",
                                                    segment("slug"), query<OptBool>("include_tag"));
inline constexpr auto kMarkets = route<std::vector<Market>>(
    Method::Get, "/markets", query<OptU32>("limit"), query<OptU32>("offset"),
    query<OptText>("order"), query<OptBool>("ascending"), query<OptI64s>("id"),
    query<OptTexts>("slug"), query<OptTexts>("clob_token_ids"), query<OptTexts>("condition_ids"),
    query<OptF64>("liquidity_num_min"), query<OptF64>("liquidity_num_max"),
    query<OptF64>("volume_num_min"), query<OptF64>("volume_num_max"), query<OptI64>("tag_id"),
    query<OptBool>("related_tags"), query<OptBool>("closed"),
    query_as<OptBool, closed_from_open>("closed"), query<OptBool>("archived"));
inline constexpr auto kMarketTags =
    route<std::vector<Tag>>(Method::Get, "/markets/{}/tags", segment("id"));

}  // namespace veltrane::gamma::routes
