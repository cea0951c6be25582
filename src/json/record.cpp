#include "json/record.hpp"

#include <string>
#include <string_view>

namespace veltrane::json::detail {

std::string missing_field_message(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}
std::string duplicate_field_message(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}
std::string invalid_length_message(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

}  // namespace veltrane::json::detail
