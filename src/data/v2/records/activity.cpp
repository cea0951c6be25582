/*
 * Instantiates json::read_one for a single activity row and for a vector of them, passing its
 * result through unchanged.
 */
#include "data/v2/records/activity.hpp"

#include <utility>

namespace veltrane::data::v2 {

std::expected<Activity, json::Error> read_v2_activity(json::Reader& r) {
  return json::read_one<Activity>(r);
}

std::expected<std::vector<Activity>, json::Error> read_v2_activity_list(json::Reader& r) {
  return json::read_one<std::vector<Activity>>(r);
}

}  // namespace veltrane::data::v2
