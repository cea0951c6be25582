/*
 * Describes each order-book record class by hand: an attribute table names what Python can read, a
 * RecordClass joins that table to the class name, and the group function lists the classes for
 * module initialisation. The same RecordClass objects are the arguments of the record_maker
 * constants in the header, so the class that is registered and the class that the method rows
 * instantiate are one object.
 */
#include "bindings/types/clob.hpp"

#include "bindings/registry.hpp"

namespace veltrane::bindings {
namespace {

// A row with one string uses it both as the Python attribute and as the JSON key; a second string
// gives the key when the two differ.
constexpr RecordAttr kClobMarketAttrs[] = {
    {"condition_id"}, {"question_id"},   {"tokens"},       {"rewards"},
    {"minimum_order_size"}, {"minimum_tick_size"}, {"description"}, {"category"},
    {"end_date_iso"}, {"question"},      {"active"},       {"closed"},
    {"archived"},     {"neg_risk"},      {"neg_risk_market_id"}, {"enable_order_book"},
};
constexpr RecordAttr kClobMarketTokenAttrs[] = {{"token_id"}, {"outcome"}, {"price"}, {"winner"}};
constexpr RecordAttr kListMarketsResponseAttrs[] = {{"data"}, {"next_cursor"}};
// The keys differ from those of a market: min_order_size and tick_size here, minimum_order_size
// and minimum_tick_size there.
constexpr RecordAttr kOrderBookAttrs[] = {
    {"market"},    {"asset_id"}, {"bids"},           {"asks"},     {"timestamp"},
    {"hash"},      {"min_order_size"}, {"tick_size"}, {"neg_risk"}, {"last_trade_price"},
};
constexpr RecordAttr kOrderLevelAttrs[] = {{"price"}, {"size"}};
// Shared by PriceResponse and CalculatePriceResponse, so an attribute added here appears on both
// classes.
constexpr RecordAttr kPriceAttrs[] = {{"price"}};
constexpr RecordAttr kMidpointAttrs[] = {{"mid"}};
// A history point is written with the service's one-letter keys.
constexpr RecordAttr kPriceHistoryPointAttrs[] = {{"timestamp", "t"}, {"price", "p"}};
constexpr RecordAttr kPricesHistoryAttrs[] = {{"history"}};
constexpr RecordAttr kNegRiskAttrs[] = {{"neg_risk"}};
constexpr RecordAttr kFeeRateAttrs[] = {{"base_fee"}};
// The tick-size answer uses the market's longer key, not the order book's tick_size.
constexpr RecordAttr kTickSizeAttrs[] = {{"minimum_tick_size"}};
constexpr RecordAttr kSpreadAttrs[] = {{"token_id"}, {"spread"}, {"bid"}, {"ask"}};
// "price" and "side" are held too, reachable through to_dict and str only.
constexpr RecordAttr kLastTradePriceAttrs[] = {{"token_id"}, {"last_trade_price"}, {"timestamp"}};
constexpr RecordAttr kServerTimeAttrs[] = {{"time"}};

}  // namespace

// constinit makes the compiler reject any initialiser that would have to run at start-up, so these
// objects are ready before dynamic initialisation begins. Unlike constexpr it leaves them
// non-const, which record_entry needs, as it takes a RecordClass&.
constinit RecordClass kClobMarketClass{"ClobMarket", kClobMarketAttrs};
constinit RecordClass kClobMarketTokenClass{"ClobMarketToken", kClobMarketTokenAttrs};
constinit RecordClass kListMarketsResponseClass{"ListMarketsResponse", kListMarketsResponseAttrs};
constinit RecordClass kOrderBookClass{"OrderBook", kOrderBookAttrs};
constinit RecordClass kOrderLevelClass{"OrderLevel", kOrderLevelAttrs};
constinit RecordClass kPriceResponseClass{"PriceResponse", kPriceAttrs};
constinit RecordClass kMidpointResponseClass{"MidpointResponse", kMidpointAttrs};
constinit RecordClass kPriceHistoryPointClass{"PriceHistoryPoint", kPriceHistoryPointAttrs};
constinit RecordClass kPricesHistoryResponseClass{"PricesHistoryResponse", kPricesHistoryAttrs};
constinit RecordClass kNegRiskResponseClass{"NegRiskResponse", kNegRiskAttrs};
constinit RecordClass kFeeRateResponseClass{"FeeRateResponse", kFeeRateAttrs};
constinit RecordClass kTickSizeResponseClass{"TickSizeResponse", kTickSizeAttrs};
constinit RecordClass kSpreadResponseClass{"SpreadResponse", kSpreadAttrs};
constinit RecordClass kLastTradePriceResponseClass{"LastTradePriceResponse", kLastTradePriceAttrs};
constinit RecordClass kCalculatePriceResponseClass{"CalculatePriceResponse", kPriceAttrs};
constinit RecordClass kServerTimeResponseClass{"ServerTimeResponse", kServerTimeAttrs};

ClassGroup clob_record_classes() {
  // A class defined above is registered only if it also has a row here. The array is static
  // because the returned span does not own it.
  static const ClassEntry entries[] = {
      record_entry(kClobMarketClass),
      record_entry(kClobMarketTokenClass),
      record_entry(kListMarketsResponseClass),
      record_entry(kOrderBookClass),
      record_entry(kOrderLevelClass),
      record_entry(kPriceResponseClass),
      record_entry(kMidpointResponseClass),
      record_entry(kPriceHistoryPointClass),
      record_entry(kPricesHistoryResponseClass),
      record_entry(kNegRiskResponseClass),
      record_entry(kFeeRateResponseClass),
      record_entry(kTickSizeResponseClass),
      record_entry(kSpreadResponseClass),
      record_entry(kLastTradePriceResponseClass),
      record_entry(kCalculatePriceResponseClass),
      record_entry(kServerTimeResponseClass),
  };
  return entries;
}

}  // namespace veltrane::bindings
