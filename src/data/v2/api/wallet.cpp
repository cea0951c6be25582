/*
 * Sends the requests about one wallet and fixes how each answer is read: positions and combo
 * positions as pages that can be walked by cursor, the rest as the payload of one envelope.
 */
#include "data/v2/api/wallet.hpp"

#include <utility>

namespace veltrane::data::v2 {

// Compiled here once, not in every file that calls them.
V2Result<Page<Position>> v2_get_positions(CursorRequest r) {
  return v2_send_page<Position>(std::move(r));
}

V2Result<Page<ComboPosition>> v2_get_combo_positions(CursorRequest r) {
  return v2_send_page<ComboPosition>(std::move(r));
}

V2Result<PortfolioValue> v2_get_value(core::Request r) {
  return v2_send_envelope<PortfolioValue>(std::move(r));
}

V2Result<UserPnlSeries> v2_get_user_pnl(core::Request r) {
  return v2_send_envelope<UserPnlSeries>(std::move(r));
}

V2Result<Approvals> v2_get_approvals(core::Request r) {
  return v2_send_envelope<Approvals>(std::move(r));
}

// Callers must test the optional inside a successful result; the other envelope calls here hold a
// record whenever they succeed.
V2Result<std::optional<UserStats>> v2_get_user_stats(core::Request r) {
  return v2_send_envelope<std::optional<UserStats>>(std::move(r));
}

V2Result<UserVolume> v2_get_user_volume(core::Request r) {
  return v2_send_envelope<UserVolume>(std::move(r));
}

}  // namespace veltrane::data::v2
