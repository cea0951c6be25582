// The routes about markets: the holders of their outcome tokens
// ("/v2/holders", 400 per 10 s) and the price history of one token, both
// paged; open interest, resolutions and live volume, one envelope each under
// the global quota alone.
#pragma once

#include <vector>

#include "data/v2/api/args.hpp"
#include "data/v2/records/market.hpp"
#include "data/v2/records/resolution.hpp"

namespace veltrane::data::v2 {

namespace routes {

// `condition` is join_csv of the caller's list; an empty list sends none.
inline constexpr auto kHolders = route<Page<MetaHolder>>(
    Method::Get, "/v2/holders", query<JoinedList>("condition"), query<OptF64>("min_balance"),
    query<OptBool>("include_pnl"), query<OptU32>("limit"), query<OptText>("cursor"));

inline constexpr auto kPricesHistory = route<Page<PricePoint>>(
    Method::Get, "/v2/prices-history", query<std::string>("token_id"), query<OptI64>("start"),
    query<OptI64>("end"), query_as<OptPricesInterval, &prices_interval_text>("interval"),
    query<OptU32>("bucket_seconds"), query<OptI64>("as_of"), query<OptU32>("limit"),
    query<OptText>("cursor"));

// Without a market filter the service answers one global row.
inline constexpr auto kOpenInterest = route<Envelope<std::vector<OpenInterest>>>(
    Method::Get, "/v2/oi", query<JoinedList>("condition"));

// The three arguments are what the selector sends (resolutions_selector_args):
// exactly one of them, or none for an empty list.
inline constexpr auto kResolutions = route<Envelope<std::vector<Resolution>>>(
    Method::Get, "/v2/resolutions", query<OptText>("question_id"), query<JoinedList>("condition"),
    query<JoinedList>("event_id"));

inline constexpr auto kLiveVolume =
    route<Envelope<LiveVolume>>(Method::Get, "/v2/live-volume", query<JoinedList>("event_id"));

}  // namespace routes

// The calls of requests made with the builders and setters (query.hpp).
V2Result<Page<MetaHolder>> v2_get_holders(CursorRequest r);
V2Result<Page<PricePoint>> v2_get_prices_history(CursorRequest r);
V2Result<std::vector<OpenInterest>> v2_get_open_interest(core::Request r);
V2Result<std::vector<Resolution>> v2_get_resolutions(core::Request r);
V2Result<LiveVolume> v2_get_live_volume(core::Request r);

}  // namespace veltrane::data::v2
