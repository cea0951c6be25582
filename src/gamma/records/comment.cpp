#include "gamma/records/comment.hpp"

namespace veltrane::gamma {

std::string_view parent_entity_type_name(ParentEntityType kind) noexcept {
  switch (kind) {
    case ParentEntityType::Event: return "Event";
    case ParentEntityType::Series: return "Series";
    case ParentEntityType::PerpsAsset: return "PerpsAsset";
    case ParentEntityType::Unknown: break;
  }
  return "Unknown";
}

ParentEntityType parent_entity_type_from_name(std::string_view name) noexcept {
  if (name == "Event") return ParentEntityType::Event;
  if (name == "Series") return ParentEntityType::Series;
  if (name == "PerpsAsset") return ParentEntityType::PerpsAsset;
  return ParentEntityType::Unknown;
}

}  // namespace veltrane::gamma

namespace veltrane::json {

namespace {

// A kind's name: one JSON string, escapes resolved. Another value fails with
// "invalid type: <found>, expected variant identifier" ("expected value" for
// a byte that starts no value, such as the "}" of an empty object).
bool read_kind_name(Reader& r, gamma::ParentEntityType& out) {
  std::string_view name;
  if (!r.read_str(name, "variant identifier")) return false;
  out = gamma::parent_entity_type_from_name(name);
  return true;
}

// After the "{": the name, ":", null, "}". Anything after the one member,
// a "," included, fails with "expected value".
bool read_kind_object(Reader& r, gamma::ParentEntityType& out) {
  if (!read_kind_name(r, out) || !r.parse_colon()) return false;
  bool null = false;
  if (!r.take_null(null)) return false;
  if (!null) {
    if (r.peek() < 0) return r.syntax_error(msg::eof_value);
    return r.invalid_type("unit");
  }
  const int c = r.peek();
  if (c < 0) return r.syntax_error(msg::eof_object);
  if (c != '}') return r.syntax_error(msg::expected_value);
  r.bump();
  return true;
}

}  // namespace

bool Codec<gamma::ParentEntityType>::read(Reader& r, gamma::ParentEntityType& out) {
  const int c = r.peek();
  if (c < 0) return r.syntax_error(msg::eof_value);
  if (c == '"') return read_kind_name(r, out);
  // Numbers, booleans and arrays are no kind at all: refused at their first byte.
  if (c != '{') return r.syntax_error(msg::expected_value);
  if (!r.enter()) return false;
  r.bump();
  const bool ok = read_kind_object(r, out);
  r.leave();
  return ok;
}

}  // namespace veltrane::json
