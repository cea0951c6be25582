/*
 * Reads profit-and-loss records through json::read_one; a series reads its points itself, without
 * passing through read_user_pnl_point.
 */
#include "data/v2/records/pnl.hpp"

#include <utility>

namespace veltrane::data::v2 {

std::expected<UserPnlPoint, json::Error> read_user_pnl_point(json::Reader& r) {
  return json::read_one<UserPnlPoint>(r);
}

std::expected<UserPnlSeries, json::Error> read_user_pnl_series(json::Reader& r) {
  return json::read_one<UserPnlSeries>(r);
}

}  // namespace veltrane::data::v2
