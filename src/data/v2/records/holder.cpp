/*
 * Reads holders singly or as a list through json::read_one, with Holder::json_fields() as the only
 * key table.
 */
#include "data/v2/records/holder.hpp"

#include <utility>

namespace veltrane::data::v2 {

std::expected<Holder, json::Error> read_v2_holder(json::Reader& r) {
  return json::read_one<Holder>(r);
}

std::expected<std::vector<Holder>, json::Error> read_v2_holder_list(json::Reader& r) {
  return json::read_one<std::vector<Holder>>(r);
}

}  // namespace veltrane::data::v2
