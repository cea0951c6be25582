/*
 * Reads the two per-wallet records through json::read_one, handing its result or error back to the
 * caller unchanged.
 */
#include "data/v2/records/portfolio.hpp"

#include <utility>

namespace veltrane::data::v2 {

std::expected<PortfolioValue, json::Error> read_portfolio_value(json::Reader& r) {
  return json::read_one<PortfolioValue>(r);
}

std::expected<UserVolume, json::Error> read_user_volume(json::Reader& r) {
  return json::read_one<UserVolume>(r);
}

}  // namespace veltrane::data::v2
