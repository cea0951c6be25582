#include "json/value.hpp"

#include <algorithm>
#include <cmath>

namespace veltrane::json {

Value Value::number(double d) noexcept {
  Value x;
  if (std::isfinite(d)) {
    x.kind_ = Kind::Float;
    x.f_ = d;
  }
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
  return sorted_object(std::move(out));
}

Value::Value(const Value& o) : kind_(o.kind_) {
  switch (kind_) {
    case Kind::String: ::new (&s_) std::string(o.s_); break;
    case Kind::Array: ::new (&a_) Array(o.a_); break;
    case Kind::Object: ::new (&m_) Members(o.m_); break;
    case Kind::Bool: b_ = o.b_; break;
    case Kind::UInt: u_ = o.u_; break;
    case Kind::Int: i_ = o.i_; break;
    case Kind::Float: f_ = o.f_; break;
    case Kind::Null: break;
  }
}

Value& Value::operator=(const Value& o) {
  if (this == &o) return *this;
  Value copy(o);  // `o` may live inside this value
  return *this = std::move(copy);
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
