/*
 * Turns JSON into builder standings and volume points by handing the wanted type to
 * json::read_one; nothing is kept between calls except the caller's reader position.
 */
#include "data/v2/records/builder_board.hpp"

#include <utility>

namespace veltrane::data::v2 {

std::expected<BuilderStanding, json::Error> read_builder_standing(json::Reader& r) {
  return json::read_one<BuilderStanding>(r);
}

std::expected<BuilderVolumePoint, json::Error> read_builder_volume_point(json::Reader& r) {
  return json::read_one<BuilderVolumePoint>(r);
}

std::expected<std::vector<BuilderStanding>, json::Error> read_builder_standing_list(
    json::Reader& r) {
  return json::read_one<std::vector<BuilderStanding>>(r);
}

std::expected<std::vector<BuilderVolumePoint>, json::Error> read_builder_volume_point_list(
    json::Reader& r) {
  // Rows keep their arrival order; nothing here sorts them by date.
  return json::read_one<std::vector<BuilderVolumePoint>>(r);
}

}  // namespace veltrane::data::v2
