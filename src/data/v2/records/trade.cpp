#include "data/v2/records/trade.hpp"

#include <utility>

namespace veltrane::data::v2 {

std::expected<Trade, json::Error> read_v2_trade(json::Reader& r) {
  Trade out;
  if (!json::read(r, out)) return std::unexpected(r.error());
  return out;
}

std::expected<std::vector<Trade>, json::Error> read_v2_trade_list(json::Reader& r) {
  std::vector<Trade> out;
  if (!json::read(r, out)) return std::unexpected(r.error());
  return out;
}

}  // namespace veltrane::data::v2
