/*
 * Builds the texts that record reading fails with: RecordMeta keeps the two struct texts once per
 * record type, while the other three are made anew at each failure.
 */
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
std::string struct_type_text(std::string_view name) {
  std::string text;
  text.reserve(7 + name.size());
  text.append("struct ").append(name);
  return text;
}
std::string struct_length_text(std::string_view name, std::size_t elements) {
  const std::string count = std::to_string(elements);
  const std::string_view noun = elements == 1 ? " element" : " elements";
  std::string text;
  // Exact size, so the appends need no regrowth: "struct OrderBook with 5 elements" takes 7 + 9 +
  // 6 + 1 + 9 = 32.
  text.reserve(7 + name.size() + 6 + count.size() + noun.size());
  text.append("struct ").append(name).append(" with ").append(count).append(noun);
  return text;
}
// The array walk passes the failing field's index as n: two elements, then a Defaulted field 2 and
// a Required field 3, give 3.
std::string invalid_length_message(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

}  // namespace veltrane::json::detail
