// Whole answers: one value of any type with a Codec (a record, a list of
// records, a json::Value, ...) read from a whole text or answer body, with
// only whitespace after it; a failure comes out as the json::Error with its
// line and column.
//
//   std::expected<std::vector<OrderLevel>, json::Error> levels =
//       json::from_body<std::vector<OrderLevel>>(body);
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/codecs.hpp"
#include "json/error.hpp"
#include "json/lexer.hpp"
#include "json/record.hpp"
#include "json/utf8.hpp"
#include "json/value.hpp"

namespace veltrane::json {

// Reads one T from a whole text that is valid UTF-8; only whitespace may
// follow it.
template <class T>
std::expected<T, Error> from_text(std::string_view text) {
  Reader r(text);
  T out{};
  if (!read(r, out) || !r.finish()) return std::unexpected(r.error());
  return out;
}

// Reads one T from an answer body: bytes decoded as UTF-8 with each invalid
// sequence replaced by U+FFFD (a copy is made only when one is found), then
// read as from_text.
template <class T>
std::expected<T, Error> from_body(std::string_view bytes) {
  if (utf8_valid(bytes)) return from_text<T>(bytes);
  const std::string text = utf8_lossy(bytes);
  return from_text<T>(text);
}

// The JSON value that to_value gives for the T that from_text reads, in one
// pass (read_as_value); the same errors.
//
// The value is built into one arena whose first chunk is sized from the
// text, so that an answer is usually one allocation, and freed as one.
template <class T>
std::expected<Value, Error> value_from_text(std::string_view text) {
  Reader r(text);
  BuildScope scope(text.size() * 2);
  r.set_arena(BuildScope::current());
  Value out;
  if (!read_as_value<T>(r, out) || !r.finish()) return std::unexpected(r.error());
  return detail::Build::leave(scope, std::move(out));
}

// Any JSON answer as a Value (error bodies, dynamic answers).
std::expected<Value, Error> read_value(std::string_view body);

}  // namespace veltrane::json
