// Reading an enumeration that the services send by name: either the name as
// a JSON string, or an object of one member whose key is the name and whose
// value is null ({"BUY": null}). A name the enumeration does not know maps to
// whatever `FromName` gives it (the enumeration's unknown value).
//
//   bool Codec<Side>::read(Reader& r, Side& out) {
//     return read_variant_name<Side, side_from_name>(r, out);
//   }
#pragma once

#include <string_view>

#include "json/lexer.hpp"

namespace veltrane::json {

namespace detail {

// A name: one JSON string, escapes resolved, compared whole. Another value
// fails with "invalid type: <found>, expected variant identifier" ("expected
// value" for a byte that starts no value, such as the "}" of an empty
// object).
template <class E, E (*FromName)(std::string_view) noexcept>
bool read_variant_text(Reader& r, E& out) {
  std::string_view name;
  if (!r.read_str(name, "variant identifier")) return false;
  out = FromName(name);
  return true;
}

// After the "{": the name, ":", null, "}". Anything after the one member,
// a "," included, fails with "expected value".
template <class E, E (*FromName)(std::string_view) noexcept>
bool read_variant_object(Reader& r, E& out) {
  if (!read_variant_text<E, FromName>(r, out) || !r.parse_colon()) return false;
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

}  // namespace detail

template <class E, E (*FromName)(std::string_view) noexcept>
bool read_variant_name(Reader& r, E& out) {
  const int c = r.peek();
  if (c < 0) return r.syntax_error(msg::eof_value);
  if (c == '"') return detail::read_variant_text<E, FromName>(r, out);
  // Null, numbers, booleans and arrays name no value: refused at their first byte.
  if (c != '{') return r.syntax_error(msg::expected_value);
  if (!r.enter()) return false;
  r.bump();
  const bool ok = detail::read_variant_object<E, FromName>(r, out);
  r.leave();
  return ok;
}

}  // namespace veltrane::json
