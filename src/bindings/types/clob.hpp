// The sixteen order-book record classes. Each instance holds the JSON object
// that the order-book writers produce (clob/records/records.hpp); prices,
// sizes, spreads, midpoints and tick sizes are texts, a market's minimum
// sizes and token prices are floats.
//
// `OrderLevel`, `PriceHistoryPoint` and `ClobMarketToken` describe objects
// that only occur nested inside another record (they reach Python as dicts);
// they are registered like the others, and no method returns them.
#pragma once

#include "bindings/record.hpp"

namespace veltrane::bindings {

extern RecordClass kClobMarketClass;
extern RecordClass kClobMarketTokenClass;
extern RecordClass kListMarketsResponseClass;
extern RecordClass kOrderBookClass;
extern RecordClass kOrderLevelClass;
extern RecordClass kPriceResponseClass;
extern RecordClass kMidpointResponseClass;
extern RecordClass kPriceHistoryPointClass;
extern RecordClass kPricesHistoryResponseClass;
extern RecordClass kNegRiskResponseClass;
extern RecordClass kFeeRateResponseClass;
extern RecordClass kTickSizeResponseClass;
extern RecordClass kSpreadResponseClass;
extern RecordClass kLastTradePriceResponseClass;
extern RecordClass kCalculatePriceResponseClass;
extern RecordClass kServerTimeResponseClass;

// Makers, as method rows use them (the JSON value is taken over).
inline constexpr auto new_clob_market_object = record_maker<kClobMarketClass>;
inline constexpr auto new_list_markets_response_object = record_maker<kListMarketsResponseClass>;
inline constexpr auto new_order_book_object = record_maker<kOrderBookClass>;
inline constexpr auto new_price_response_object = record_maker<kPriceResponseClass>;
inline constexpr auto new_midpoint_response_object = record_maker<kMidpointResponseClass>;
inline constexpr auto new_prices_history_response_object =
    record_maker<kPricesHistoryResponseClass>;
inline constexpr auto new_neg_risk_response_object = record_maker<kNegRiskResponseClass>;
inline constexpr auto new_fee_rate_response_object = record_maker<kFeeRateResponseClass>;
inline constexpr auto new_tick_size_response_object = record_maker<kTickSizeResponseClass>;
inline constexpr auto new_spread_response_object = record_maker<kSpreadResponseClass>;
inline constexpr auto new_last_trade_price_response_object =
    record_maker<kLastTradePriceResponseClass>;
inline constexpr auto new_calculate_price_response_object =
    record_maker<kCalculatePriceResponseClass>;
inline constexpr auto new_server_time_response_object = record_maker<kServerTimeResponseClass>;

}  // namespace veltrane::bindings
