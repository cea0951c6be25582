/*
 * Builds strings, arrays and objects into an arena, and looks up and compares finished values.
 * Each builder picks the open scope's arena or makes one, moves its parts in as nested values, and
 * returns a node marked scoped or owning to match. Objects pass through a sort that drops repeated
 * keys, and both lookup and equality depend on that order.
 */
#include "json/value.hpp"

#include <algorithm>
#include <cmath>

namespace veltrane::json {

namespace {

// The arena a node of `bytes` goes into: the open scope's, else a new one
// for this node alone (held by the value made of it).
struct Target {
  Arena* arena;
  bool scoped;
  explicit Target(std::size_t bytes) {
    arena = BuildScope::current();
    scoped = arena != nullptr;
    if (!scoped) arena = Arena::create(bytes);
  }
};

}  // namespace

Value Value::number(double d) noexcept {
  Value x;
  detail::Build::set_float(x, d);
  return x;
}

Value Value::string(std::string_view s) {
  Value x;
  if (s.size() <= kInlineMax) {
    // The null arena is never touched, because a text this short is stored inside the value.
    detail::Build::set_string(x, nullptr, s);
    return x;
  }
  Target t(s.size());
  detail::Build::set_string(x, t.arena, s);
  if (!t.scoped) x.set_flags(kOwned);  // the new arena's one reference
  return x;
}

Value Value::array(Array a) {
  if (a.empty()) return detail::Build::array_node(nullptr, 0, nullptr, false);
  Target t(a.size() * sizeof(Value));
  Value* elements = t.arena->allocate_array<Value>(a.size());
  // The slots are raw memory, so each element is constructed in place. A reference it held to
  // another arena passes to this one, which keeps that arena alive.
  for (std::size_t i = 0; i < a.size(); ++i) detail::Build::place(elements + i, a[i], t.arena);
  return detail::Build::array_node(elements, a.size(), t.arena, t.scoped);
}

Value Value::object(Members m) {
  // Stable sort keeps insertion order among equal keys, so "last wins" below
  // is the last one the writer put.
  std::stable_sort(m.begin(), m.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  Members out;
  out.reserve(m.size());
  for (auto& mem : m) {
    // Equal keys are neighbours after the sort, so comparing with the last kept one is enough:
    // a=1, b=2, a=3 sorts to a=1, a=3, b=2 and leaves a=3, b=2.
    if (!out.empty() && out.back().key == mem.key)
      out.back().value = std::move(mem.value);
    else
      out.push_back(std::move(mem));
  }
  return sorted_object(std::move(out));
}

Value Value::sorted_object(Members m) {
  if (m.empty()) return detail::Build::object_node(nullptr, 0, nullptr, false);
  std::size_t key_bytes = 0;
  // Each key length is rounded up to a multiple of 8: 5 counts as 8, and 9 as 16.
  for (const Member& mem : m) key_bytes += (mem.key.size() + 7) & ~std::size_t{7};
  // Room for the key views, the values, the pointer to the keys that precedes the values, and the
  // key bytes. Two members with keys of 5 and 9 bytes ask for 2 * (16 + 24) + 8 + 24 = 112.
  Target t(m.size() * (sizeof(std::string_view) + sizeof(Value)) + sizeof(void*) + key_bytes);
  auto* keys = t.arena->allocate_array<std::string_view>(m.size());
  for (std::size_t i = 0; i < m.size(); ++i)
    ::new (&keys[i]) std::string_view(t.arena->copy(m[i].key), m[i].key.size());
  Value* values = detail::Build::object_values(t.arena, keys, m.size());
  for (std::size_t i = 0; i < m.size(); ++i) detail::Build::place(&values[i], m[i].value, t.arena);
  return detail::Build::object_node(values, m.size(), t.arena, t.scoped);
}

Value ObjectBuilder::finish() && {
  Members m;
  m.reserve(entries_.size());
  // Each member's key is a view into the string held by `entries_`, which must stay unchanged
  // until the object is built.
  for (auto& [key, value] : entries_) m.push_back(Member{key, std::move(value)});
  return Value::object(std::move(m));  // keys copied before `entries_` goes
}

const Value* Value::find(std::string_view key) const noexcept {
  // An empty object has no key table, so it must leave before the search.
  if (kind() != Kind::Object || size() == 0) return nullptr;
  const std::string_view* keys = object_keys();
  // string_view compares bytes as unsigned char: the order we keep.
  const std::string_view* it = std::lower_bound(keys, keys + size(), key);
  // Keys and values share one index, so the key's position gives its value.
  if (it != keys + size() && *it == key) return pointer<Value>() + (it - keys);
  return nullptr;
}

const Value* Value::find(std::string_view key, std::uint32_t& hint) const noexcept {
  if (kind() != Kind::Object) return nullptr;
  const std::string_view* keys = object_keys();
  // The bound test comes first, as a hint from a larger object may lie past this one's end. A
  // wrong hint costs only the search below, and a missing key leaves it unchanged.
  if (hint < size() && keys[hint] == key) return pointer<Value>() + hint;
  const Value* found = find(key);
  if (found != nullptr) hint = static_cast<std::uint32_t>(found - pointer<Value>());
  return found;
}

bool operator==(const ArrayView& a, const ArrayView& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

bool operator==(const ObjectView& a, const ObjectView& b) {
  if (a.size() != b.size()) return false;
  // Comparing by position is enough because keys are sorted and unique, so insertion order has no
  // effect.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a.keys()[i] != b.keys()[i] || !(a.values()[i] == b.values()[i])) return false;
  return true;
}

bool operator==(const Value& a, const Value& b) {
  // Numbers of different kinds are unequal even when they mean the same amount: unsigned 1 differs
  // from signed 1 and from float 1.0.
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
