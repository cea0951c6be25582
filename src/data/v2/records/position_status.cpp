/*
 * Converts between status text and PositionStatus by forwarding to the parse and text members of
 * TextEnum.
 */
#include "data/v2/records/position_status.hpp"

namespace veltrane::data::v2 {

PositionStatus parse_position_status(std::string_view text) { return PositionStatus::parse(text); }

// The result is a view, not an owned string, so take care with a temporary status.
std::string_view position_status_text(const PositionStatus& status) { return status.text(); }

}  // namespace veltrane::data::v2
