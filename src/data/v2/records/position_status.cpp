#include "data/v2/records/position_status.hpp"

#include <string>
#include <utility>

namespace veltrane::data::v2 {

PositionStatus parse_position_status(std::string_view text) { return PositionStatus::parse(text); }

std::string_view position_status_text(const PositionStatus& status) { return status.text(); }

core::Request request_push_position_status(core::Request request, PositionStatus status) {
  return core::request_push_str(std::move(request), "status", std::string(status.text()));
}

}  // namespace veltrane::data::v2
