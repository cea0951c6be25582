#include "data/v2/api/feeds.hpp"

#include <utility>

namespace veltrane::data::v2 {

// Compiled here once, not in every file that calls them.
V2Result<Page<Trade>> v2_get_trades(CursorRequest r) {
  return v2_send_page<Trade>(std::move(r));
}

V2Result<Page<Activity>> v2_get_activity(CursorRequest r) {
  return v2_send_page<Activity>(std::move(r));
}

V2Result<Page<ComboActivity>> v2_get_combo_activity(CursorRequest r) {
  return v2_send_page<ComboActivity>(std::move(r));
}

}  // namespace veltrane::data::v2
