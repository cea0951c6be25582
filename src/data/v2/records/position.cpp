/*
 * Reads position rows, singly or as a whole array, through json::read_one and the field table of
 * Position.
 */
#include "data/v2/records/position.hpp"

#include <utility>

namespace veltrane::data::v2 {

std::expected<Position, json::Error> read_v2_position(json::Reader& r) {
  return json::read_one<Position>(r);
}

std::expected<std::vector<Position>, json::Error> read_v2_position_list(json::Reader& r) {
  return json::read_one<std::vector<Position>>(r);
}

}  // namespace veltrane::data::v2
