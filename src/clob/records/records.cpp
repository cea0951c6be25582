#include "clob/records/records.hpp"

#include <utility>

#include "json/writer.hpp"

namespace veltrane::clob {

bool read_tick_size_text(json::Reader& r, std::string& out) {
  // Read whole, nested values included, so that a bad value is refused only
  // after it is known to be valid JSON.
  json::Value v;
  if (!r.read_value(v)) return false;
  if (v.kind() == json::Kind::String) {
    out = v.as_string();
    return true;
  }
  if (json::is_number(v)) {
    out = json::number_text(v);
    return true;
  }
  return r.fail("expected string or number for tick size");
}

void json_object_put_order_level_list(json::ObjectBuilder& object, std::string key,
                                      const std::vector<OrderLevel>& levels) {
  object.put(std::move(key), json::to_value(levels));
}

}  // namespace veltrane::clob
