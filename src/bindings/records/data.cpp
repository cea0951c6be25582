/*
 * Supplies the trading-data record classes to module initialisation as a view of one static table,
 * built on the first call and reused afterwards.
 */
#include "bindings/records/data.hpp"

#include "bindings/registry.hpp"

namespace veltrane::bindings {

// The using-directive stays inside the function, because data::v2 has records with the same names,
// such as Trade.
ClassGroup data_record_classes() {
  using namespace data;
  static const ClassEntry entries[] = {
      record_entry<Position>(),       record_entry<ClosedPosition>(),
      record_entry<Trade>(),          record_entry<Activity>(),
      record_entry<UserValue>(),      record_entry<OpenInterest>(),
      record_entry<UserTraded>(),     record_entry<MarketHolders>(),
      record_entry<Holder>(),         record_entry<TraderRanking>(),
      record_entry<BuilderRanking>(), record_entry<BuilderVolume>(),
      record_entry<LiveVolume>(),     record_entry<MarketVolume>(),
      record_entry<HealthResponse>(),
  };
  return entries;
}

}  // namespace veltrane::bindings
