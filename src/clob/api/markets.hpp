// The order-book market routes, one row each (core/route.hpp), run by the
// generic senders of clob/send.hpp (`clob_send`, `clob_send_value`).
//
// Texts are taken exactly as given (nothing trimmed or checked); query pairs
// are form-urlencoded when the request is sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "clob/records/records.hpp"
#include "core/route.hpp"

namespace veltrane::clob {

enum class Side : std::uint8_t { Buy, Sell };
constexpr std::string_view side_text(Side side) noexcept { return side == Side::Buy ? "BUY" : "SELL"; }

namespace routes {

using core::Method;
using core::query;
using core::route;

inline constexpr auto kBook = route<OrderBook>(Method::Get, "/book", query<std::string>("token_id"));
// The price history names its token "market" on the wire.
inline constexpr auto kPricesHistory =
    route<PricesHistoryResponse>(Method::Get, "/prices-history", query<std::string>("market"));
// One "clob_token_ids" pair per element; an empty list is the plain "/markets".
inline constexpr auto kMarketsByTokenIds = route<ListMarketsResponse>(
    Method::Get, "/markets", query<std::vector<std::string>>("clob_token_ids"));
inline constexpr auto kLastTradePrice =
    route<LastTradePriceResponse>(Method::Get, "/last-trade-price", query<std::string>("token_id"));
// The condition id is one escaped segment; "." and ".." are refused before
// anything is sent: they would climb out of "/markets/" when the URL is joined.
inline constexpr auto kMarket =
    route<ClobMarket>(Method::Get, "/markets/{}", core::segment("condition_id"));
inline constexpr auto kPrice =
    route<PriceResponse>(Method::Get, "/price", query<std::string>("token_id"),
                         core::query_as<Side, side_text>("side"));
inline constexpr auto kSpread =
    route<SpreadResponse>(Method::Get, "/spread", query<std::string>("token_id"));
inline constexpr auto kFeeRate =
    route<FeeRateResponse>(Method::Get, "/fee-rate", query<std::string>("token_id"));
inline constexpr auto kMidpoint =
    route<MidpointResponse>(Method::Get, "/midpoint", query<std::string>("token_id"));
inline constexpr auto kNegRisk =
    route<NegRiskResponse>(Method::Get, "/neg-risk", query<std::string>("token_id"));
inline constexpr auto kTickSize =
    route<TickSizeResponse>(Method::Get, "/tick-size", query<std::string>("token_id"));
inline constexpr auto kMarkets = route<ListMarketsResponse>(Method::Get, "/markets");
inline constexpr auto kSimplifiedMarkets =
    route<ListMarketsResponse>(Method::Get, "/simplified-markets");
inline constexpr auto kSamplingMarkets = route<ListMarketsResponse>(Method::Get, "/sampling-markets");
inline constexpr auto kSamplingSimplifiedMarkets =
    route<ListMarketsResponse>(Method::Get, "/sampling-simplified-markets");
// A POST of {"amount", "side", "token_id"}: all strings, the amount exactly as
// given, keys sorted, compact.
inline constexpr auto kCalculatePrice = route<CalculatePriceResponse>(
    Method::Post, "/calculate-price", core::member<std::string>("token_id"),
    core::member_as<Side, side_text>("side"), core::member<std::string>("amount"));

}  // namespace routes
}  // namespace veltrane::clob
