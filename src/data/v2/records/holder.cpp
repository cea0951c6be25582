#include "data/v2/records/holder.hpp"

#include <utility>

namespace veltrane::data::v2 {

std::expected<Holder, json::Error> read_v2_holder(json::Reader& r) {
  Holder out;
  if (!json::read(r, out)) return std::unexpected(r.error());
  return out;
}

std::expected<std::vector<Holder>, json::Error> read_v2_holder_list(json::Reader& r) {
  std::vector<Holder> out;
  if (!json::read(r, out)) return std::unexpected(r.error());
  return out;
}

}  // namespace veltrane::data::v2
