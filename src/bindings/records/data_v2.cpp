// The second-generation trading-data record classes of the submodule `v2`,
// made from the records' descriptions (data/v2/records/*.hpp). They are
// classes of their own even where a first-generation class has the same
// name (`Trade`, `Activity`, `Position`, `LiveVolume`, `OpenInterest`): the
// record types differ, so do their classes. Objects hold snake_case keys
// only. Records that only occur nested in another one (legs, pnl points,
// approval contracts, freshness blocks, holders, cursor lags) have no class:
// they reach Python as dicts.
#include "bindings/registry.hpp"
#include "data/v2/page.hpp"
#include "data/v2/records/activity.hpp"
#include "data/v2/records/approval.hpp"
#include "data/v2/records/board.hpp"
#include "data/v2/records/builder_board.hpp"
#include "data/v2/records/combo.hpp"
#include "data/v2/records/market.hpp"
#include "data/v2/records/pnl.hpp"
#include "data/v2/records/portfolio.hpp"
#include "data/v2/records/position.hpp"
#include "data/v2/records/resolution.hpp"
#include "data/v2/records/service_status.hpp"
#include "data/v2/records/trade.hpp"
#include "data/v2/records/user_stats.hpp"

namespace veltrane::bindings {

ClassGroup data_v2_record_classes() {
  using namespace data::v2;
  static const ClassEntry entries[] = {
      record_entry<Approvals>(),         record_entry<Position>(),
      record_entry<ComboPosition>(),     record_entry<UserPnlSeries>(),
      record_entry<UserStats>(),         record_entry<UserVolume>(),
      record_entry<PortfolioValue>(),    record_entry<Activity>(),
      record_entry<ComboActivity>(),     record_entry<Trade>(),
      record_entry<MetaHolder>(),        record_entry<LiveVolume>(),
      record_entry<OpenInterest>(),      record_entry<PricePoint>(),
      record_entry<Resolution>(),        record_entry<BiggestWinner>(),
      record_entry<BuilderStanding>(),   record_entry<BuilderVolumePoint>(),
      record_entry<LeaderboardEntry>(),  record_entry<LeaderboardUserEntry>(),
      record_entry<ServiceStatus>(),     record_entry<Pagination>(),
  };
  return entries;
}

}  // namespace veltrane::bindings
