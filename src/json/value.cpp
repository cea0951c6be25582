#include "json/value.hpp"

#include <algorithm>
#include <cmath>

namespace veltrane::json {

Value Value::number(double d) noexcept {
  Value x;
  if (std::isfinite(d)) x.v_ = d;
  return x;
}

Value Value::object(Members m) {
  // Stable sort keeps insertion order among equal keys, so "last wins" below
  // is the last one the writer put.
  std::stable_sort(m.begin(), m.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  Members out;
  out.reserve(m.size());
  for (auto& mem : m) {
    if (!out.empty() && out.back().key == mem.key)
      out.back().value = std::move(mem.value);
    else
      out.push_back(std::move(mem));
  }
  Value x;
  x.v_ = std::make_unique<Members>(std::move(out));
  return x;
}

Value Value::sorted_object(Members m) {
  Value x;
  x.v_ = std::make_unique<Members>(std::move(m));
  return x;
}

Value::Value(const Value& o) { *this = o; }

Value& Value::operator=(const Value& o) {
  if (this == &o) return *this;
  switch (o.kind()) {
    case Kind::Array: v_ = std::make_unique<Array>(o.as_array()); break;
    case Kind::Object: v_ = std::make_unique<Members>(o.as_object()); break;
    case Kind::Null: v_ = std::monostate{}; break;
    case Kind::Bool: v_ = o.as_bool(); break;
    case Kind::UInt: v_ = o.as_uint(); break;
    case Kind::Int: v_ = o.as_int(); break;
    case Kind::Float: v_ = o.as_float(); break;
    case Kind::String: v_ = o.as_string(); break;
  }
  return *this;
}

const Value* Value::find(std::string_view key) const noexcept {
  if (kind() != Kind::Object) return nullptr;
  const Members& m = as_object();
  // std::string's operator< compares bytes as unsigned char: the order we keep.
  auto it = std::lower_bound(m.begin(), m.end(), key,
                             [](const Member& a, std::string_view k) { return a.key < k; });
  if (it != m.end() && it->key == key) return &it->value;
  return nullptr;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return a.as_bool() == b.as_bool();
    case Kind::UInt: return a.as_uint() == b.as_uint();
    case Kind::Int: return a.as_int() == b.as_int();
    case Kind::Float: return a.as_float() == b.as_float();
    case Kind::String: return a.as_string() == b.as_string();
    case Kind::Array: return a.as_array() == b.as_array();
    case Kind::Object: return a.as_object() == b.as_object();
  }
  return false;
}

}  // namespace veltrane::json
