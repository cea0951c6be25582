#include "data/v2/records/portfolio.hpp"

#include <utility>

namespace veltrane::data::v2 {

std::expected<PortfolioValue, json::Error> read_portfolio_value(json::Reader& r) {
  PortfolioValue out;
  if (!json::read(r, out)) return std::unexpected(r.error());
  return out;
}

std::expected<UserVolume, json::Error> read_user_volume(json::Reader& r) {
  UserVolume out;
  if (!json::read(r, out)) return std::unexpected(r.error());
  return out;
}

}  // namespace veltrane::data::v2
