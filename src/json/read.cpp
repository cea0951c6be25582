/*
 * Replaces invalid UTF-8 before parsing, through from_body instantiated for Value.
 */
#include "json/read.hpp"

namespace veltrane::json {

std::expected<Value, Error> read_value(std::string_view body) { return from_body<Value>(body); }

}  // namespace veltrane::json
