/*
 * Reads combo records at any level of their nesting, each function choosing the level by the type
 * it gives json::read_one.
 */
#include "data/v2/records/combo.hpp"

#include <utility>

namespace veltrane::data::v2 {

std::expected<ComboLegEvent, json::Error> read_combo_leg_event(json::Reader& r) {
  return json::read_one<ComboLegEvent>(r);
}
std::expected<ComboLegMarket, json::Error> read_combo_leg_market(json::Reader& r) {
  // Also reads the market's nested event, which is a required field.
  return json::read_one<ComboLegMarket>(r);
}
std::expected<ComboLeg, json::Error> read_combo_leg(json::Reader& r) {
  return json::read_one<ComboLeg>(r);
}
std::expected<std::vector<ComboLeg>, json::Error> read_combo_leg_list(json::Reader& r) {
  return json::read_one<std::vector<ComboLeg>>(r);
}
std::expected<ComboActivity, json::Error> read_combo_activity(json::Reader& r) {
  return json::read_one<ComboActivity>(r);
}
std::expected<std::vector<ComboActivity>, json::Error> read_combo_activity_list(json::Reader& r) {
  // One call fills whole rows, from activity to legs to market to event, so a bad event text in
  // one leg loses the entire list.
  return json::read_one<std::vector<ComboActivity>>(r);
}
std::expected<ComboPosition, json::Error> read_combo_position(json::Reader& r) {
  return json::read_one<ComboPosition>(r);
}
std::expected<std::vector<ComboPosition>, json::Error> read_combo_position_list(json::Reader& r) {
  return json::read_one<std::vector<ComboPosition>>(r);
}

}  // namespace veltrane::data::v2
