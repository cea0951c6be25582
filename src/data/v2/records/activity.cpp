#include "data/v2/records/activity.hpp"

#include <utility>

namespace veltrane::data::v2 {

std::expected<Activity, json::Error> read_v2_activity(json::Reader& r) {
  Activity out;
  if (!json::read(r, out)) return std::unexpected(r.error());
  return out;
}

std::expected<std::vector<Activity>, json::Error> read_v2_activity_list(json::Reader& r) {
  std::vector<Activity> out;
  if (!json::read(r, out)) return std::unexpected(r.error());
  return out;
}

}  // namespace veltrane::data::v2
