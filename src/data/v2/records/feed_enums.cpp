/*
 * Gives the TextEnum parsers plain function names.
 */
#include "data/v2/records/feed_enums.hpp"

namespace veltrane::data::v2 {

TradeSide parse_trade_side(std::string_view text) { return TradeSide::parse(text); }
// Empty text gives EMPTY here, but a kept text in the other two.
ActivitySide parse_activity_side(std::string_view text) { return ActivitySide::parse(text); }
V2ActivityType parse_v2_activity_type(std::string_view text) {
  return V2ActivityType::parse(text);
}

}  // namespace veltrane::data::v2
