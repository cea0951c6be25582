/*
 * Converts the two trade enumerations to and from the service's names, and plugs the name-to-value
 * direction into the JSON reader. Activity types share one name table for both directions, while
 * sides are spelt out in code. Unrecognised names become UNKNOWN instead of failing.
 */
#include "data/records/trade.hpp"

#include "json/variant_name.hpp"

namespace veltrane::data {

namespace {

// Indexed by enumerator value, so the order must match ActivityType.
constexpr std::array<std::string_view, 12> kActivityTypeNames = {
    "TRADE",   "SPLIT",      "MERGE", "REDEEM",       "REWARD",          "CONVERSION",
    "DEPOSIT", "WITHDRAWAL", "YIELD", "MAKER_REBATE", "REFERRAL_REWARD", "TAKER_REBATE",
};
// Breaks the build when an enumerator is added before UNKNOWN without a name; it cannot notice two
// names swapped.
static_assert(kActivityTypeNames.size() == static_cast<std::size_t>(ActivityType::UNKNOWN));

}  // namespace

std::string_view side_name(Side side) noexcept {
  switch (side) {
    case Side::BUY: return "BUY";
    case Side::SELL: return "SELL";
    case Side::UNKNOWN: break;
  }
  return "UNKNOWN";
}

Side side_from_name(std::string_view name) noexcept {
  if (name == "BUY") return Side::BUY;
  if (name == "SELL") return Side::SELL;
  return Side::UNKNOWN;
}

std::string_view activity_type_name(ActivityType type) noexcept {
  const auto i = static_cast<std::size_t>(type);
  // UNKNOWN is 12, one past the last index, so the bounds check also covers it.
  return i < kActivityTypeNames.size() ? kActivityTypeNames[i] : "UNKNOWN";
}

ActivityType activity_type_from_name(std::string_view name) noexcept {
  // "MERGE" matches at index 2, which is ActivityType::MERGE; "UNKNOWN" is not in the table and
  // falls through.
  for (std::size_t i = 0; i < kActivityTypeNames.size(); ++i)
    if (kActivityTypeNames[i] == name) return static_cast<ActivityType>(i);
  return ActivityType::UNKNOWN;
}

}  // namespace veltrane::data

namespace veltrane::json {

bool Codec<data::Side>::read(Reader& r, data::Side& out) {
  return read_variant_name<data::Side, data::side_from_name>(r, out);
}

bool Codec<data::ActivityType>::read(Reader& r, data::ActivityType& out) {
  return read_variant_name<data::ActivityType, data::activity_type_from_name>(r, out);
}

}  // namespace veltrane::json
