#include "data/v2/records/resolution.hpp"

#include <utility>

namespace veltrane::data::v2 {

std::expected<Resolution, json::Error> read_resolution(json::Reader& r) {
  Resolution out;
  if (!json::read(r, out)) return std::unexpected(r.error());
  return out;
}

std::expected<std::vector<Resolution>, json::Error> read_resolution_list(json::Reader& r) {
  std::vector<Resolution> out;
  if (!json::read(r, out)) return std::unexpected(r.error());
  return out;
}

}  // namespace veltrane::data::v2
