#include "data/v2/records/pnl.hpp"

#include <utility>

namespace veltrane::data::v2 {

std::expected<UserPnlPoint, json::Error> read_user_pnl_point(json::Reader& r) {
  UserPnlPoint out;
  if (!json::read(r, out)) return std::unexpected(r.error());
  return out;
}

std::expected<UserPnlSeries, json::Error> read_user_pnl_series(json::Reader& r) {
  UserPnlSeries out;
  if (!json::read(r, out)) return std::unexpected(r.error());
  return out;
}

}  // namespace veltrane::data::v2
