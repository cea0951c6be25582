/*
 * Binds each market request to the shape of its answer: holders and price points keep their
 * pagination, while the envelope routes give their payload alone.
 */
#include "data/v2/api/markets.hpp"

#include <utility>

namespace veltrane::data::v2 {

// Compiled here once, not in every file that calls them.
V2Result<Page<MetaHolder>> v2_get_holders(CursorRequest r) {
  return v2_send_page<MetaHolder>(std::move(r));
}

V2Result<Page<PricePoint>> v2_get_prices_history(CursorRequest r) {
  return v2_send_page<PricePoint>(std::move(r));
}

// The payload is not optional, so an answer without `data` is an error here, not an empty list.
V2Result<std::vector<OpenInterest>> v2_get_open_interest(core::Request r) {
  return v2_send_envelope<std::vector<OpenInterest>>(std::move(r));
}

V2Result<std::vector<Resolution>> v2_get_resolutions(core::Request r) {
  return v2_send_envelope<std::vector<Resolution>>(std::move(r));
}

V2Result<LiveVolume> v2_get_live_volume(core::Request r) {
  return v2_send_envelope<LiveVolume>(std::move(r));
}

}  // namespace veltrane::data::v2
