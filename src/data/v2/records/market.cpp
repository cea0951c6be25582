/*
 * Turns JSON text into market records by passing the caller's reader to json::read_one; the
 * template argument picks the record, whose json_fields table names the keys, so a new member is
 * read only once it is listed there.
 */
#include "data/v2/records/market.hpp"

#include <utility>

namespace veltrane::data::v2 {

std::expected<MetaHolder, json::Error> read_meta_holder(json::Reader& r) {
  return json::read_one<MetaHolder>(r);
}

std::expected<PricePoint, json::Error> read_price_point(json::Reader& r) {
  return json::read_one<PricePoint>(r);
}

std::expected<OpenInterest, json::Error> read_v2_open_interest(json::Reader& r) {
  return json::read_one<OpenInterest>(r);
}

std::expected<ConditionVolume, json::Error> read_condition_volume(json::Reader& r) {
  return json::read_one<ConditionVolume>(r);
}

// The nested conditions are read as part of this one call, so a check added to
// read_condition_volume would not reach them.
std::expected<LiveVolume, json::Error> read_v2_live_volume(json::Reader& r) {
  return json::read_one<LiveVolume>(r);
}

std::expected<std::vector<MetaHolder>, json::Error> read_meta_holder_list(json::Reader& r) {
  return json::read_one<std::vector<MetaHolder>>(r);
}

std::expected<std::vector<PricePoint>, json::Error> read_price_point_list(json::Reader& r) {
  return json::read_one<std::vector<PricePoint>>(r);
}

std::expected<std::vector<OpenInterest>, json::Error> read_v2_open_interest_list(
    json::Reader& r) {
  return json::read_one<std::vector<OpenInterest>>(r);
}

}  // namespace veltrane::data::v2
