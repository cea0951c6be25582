// The status of a second-generation position: the member "status" of every
// position row, and the optional "status" filter of the positions routes.
// The enumeration is open: five texts are named, and any other text (the
// empty one included) is kept byte for byte, so a status the service adds
// later is read, sent and written back unchanged and no status text is ever
// refused. Matching is exact: "open", " OPEN" and "REDEEMABLE_LOS" are kept
// texts, not near matches.
//
//   v2::PositionStatus s = v2::parse_position_status("REDEEMABLE_LOST");
//   s.named();                      // PositionStatusName::REDEEMABLE_LOST
//   v2::position_status_text(s);    // "REDEEMABLE_LOST"
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "data/v2/records/feed_enums.hpp"

namespace veltrane::data::v2 {

enum class PositionStatusName : std::uint8_t {
  OPEN,
  REDEEMABLE,
  REDEEMABLE_LOST,
  MERGEABLE,
  CLOSED,
};

struct PositionStatusTraits {
  using Named = PositionStatusName;
  static constexpr std::array<std::string_view, 5> texts = {
      "OPEN", "REDEEMABLE", "REDEEMABLE_LOST", "MERGEABLE", "CLOSED",
  };
};

// Read from a JSON string only (anything else, null included, is "invalid
// type: <found>, expected a string"); written as its text.
using PositionStatus = TextEnum<PositionStatusTraits>;

// Never fails: a named text gives its status, any other text is kept.
PositionStatus parse_position_status(std::string_view text);
// The named status's text, or the kept text unchanged.
std::string_view position_status_text(const PositionStatus& status);

}  // namespace veltrane::data::v2
