/*
 * Builds the table of order-book record classes that module initialisation walks. Each entry ties
 * a record type to the class made from its description through record_class, and the caller
 * receives a view of the table.
 */
#include "bindings/records/clob.hpp"

#include "bindings/registry.hpp"

namespace veltrane::bindings {

ClassGroup clob_record_classes() {
  using namespace clob;
  // The table is static because the returned span only points at it; a plain local array would be
  // gone on return.
  static const ClassEntry entries[] = {
      record_entry<ClobMarket>(),
      record_entry<ClobMarketToken>(),
      record_entry<ListMarketsResponse>(),
      record_entry<OrderBook>(),
      record_entry<OrderLevel>(),
      record_entry<PriceResponse>(),
      record_entry<MidpointResponse>(),
      record_entry<PriceHistoryPoint>(),
      record_entry<PricesHistoryResponse>(),
      record_entry<NegRiskResponse>(),
      record_entry<FeeRateResponse>(),
      record_entry<TickSizeResponse>(),
      record_entry<SpreadResponse>(),
      record_entry<LastTradePriceResponse>(),
      record_entry<CalculatePriceResponse>(),
      record_entry<ServerTimeResponse>(),
  };
  return entries;
}

}  // namespace veltrane::bindings
