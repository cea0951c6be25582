/*
 * Reads trade rows through json::read_one; the list reader takes the whole array without calling
 * the single-row reader.
 */
#include "data/v2/records/trade.hpp"

#include <utility>

namespace veltrane::data::v2 {

std::expected<Trade, json::Error> read_v2_trade(json::Reader& r) {
  return json::read_one<Trade>(r);
}

std::expected<std::vector<Trade>, json::Error> read_v2_trade_list(json::Reader& r) {
  return json::read_one<std::vector<Trade>>(r);
}

}  // namespace veltrane::data::v2
