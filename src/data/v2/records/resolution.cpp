/*
 * Reads market resolutions through json::read_one, where a member's std::optional type is what
 * lets its key be absent or null.
 */
#include "data/v2/records/resolution.hpp"

#include <utility>

namespace veltrane::data::v2 {

std::expected<Resolution, json::Error> read_resolution(json::Reader& r) {
  return json::read_one<Resolution>(r);
}

std::expected<std::vector<Resolution>, json::Error> read_resolution_list(json::Reader& r) {
  return json::read_one<std::vector<Resolution>>(r);
}

}  // namespace veltrane::data::v2
