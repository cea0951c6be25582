/*
 * Reads the next cursor out of a page held as JSON, and writes a typed Pagination back to JSON.
 */
#include "data/v2/page.hpp"

namespace veltrane::data::v2 {

std::optional<std::string> next_cursor_of(const json::Value& page) {
  const json::Value* pagination = page.find("pagination");
  if (pagination == nullptr) return std::nullopt;
  const json::Value* cursor = pagination->find("next_cursor");
  // Null fails this test and gives none; an empty string passes and is returned.
  if (cursor == nullptr || cursor->kind() != json::Kind::String) return std::nullopt;
  return std::string(cursor->as_string());
}

json::Value write_pagination(Pagination pagination) { return json::to_value(pagination); }

}  // namespace veltrane::data::v2
