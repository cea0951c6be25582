#include "data/v2/records/position.hpp"

#include <utility>

namespace veltrane::data::v2 {

std::expected<Position, json::Error> read_v2_position(json::Reader& r) {
  Position out;
  if (!json::read(r, out)) return std::unexpected(r.error());
  return out;
}

std::expected<std::vector<Position>, json::Error> read_v2_position_list(json::Reader& r) {
  std::vector<Position> out;
  if (!json::read(r, out)) return std::unexpected(r.error());
  return out;
}

}  // namespace veltrane::data::v2
