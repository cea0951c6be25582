// The second-generation trading-data record classes of the submodule `v2`,
// made from the records' descriptions (data/v2/records/*.hpp). They are
// classes of their own even where a first-generation class has the same
// name (`Trade`, `Activity`, `Position`, `LiveVolume`, `OpenInterest`): the
// record types differ, so do their classes. Objects hold snake_case keys
// only. Records that only occur nested in another one (legs, freshness
// blocks, holders, cursor lags) have no class: they reach Python as dicts.
#include "bindings/registry.hpp"
#include "data/v2/page.hpp"
#include "data/v2/records/activity.hpp"
#include "data/v2/records/trade.hpp"

namespace veltrane::bindings {

ClassGroup data_v2_record_classes() {
  using namespace data::v2;
  static const ClassEntry entries[] = {
      record_entry<Activity>(),
      record_entry<Trade>(),
      record_entry<Pagination>(),
  };
  return entries;
}

}  // namespace veltrane::bindings
