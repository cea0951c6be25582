/*
 * Reads decimal and date-time strings and optional maps through the Reader; the decimal and
 * date-time outputs are set only after their text has parsed.
 */
#include "json/codecs.hpp"

#include <optional>
#include <string_view>

namespace veltrane::json {

// ---- Decimal and date-time fields ---------------------------------------------------

bool Codec<Decimal>::read(Reader& r, Decimal& out) {
  std::string_view s;
  if (!r.read_str(s, expecting)) return false;
  const std::optional<Decimal> d = Decimal::parse(s);
  if (!d) return r.invalid_value_string(s, expecting);
  out = *d;
  return true;
}

// read_value comes here for a text that would not print as itself, so the value holds the number's
// rewritten text, not the input.
bool Codec<Decimal>::read_value_parsed(Reader& r, std::string_view s, Value& out) {
  const std::optional<Decimal> d = Decimal::parse(s);
  if (!d) return r.invalid_value_string(s, expecting);
  out = write(*d);
  return true;
}

bool Codec<DateTime>::read(Reader& r, DateTime& out) {
  std::string_view s;
  if (!r.read_str(s, expecting)) return false;
  const auto d = DateTime::parse(s);
  if (!d) return r.error_here(d.error());
  out = *d;
  return true;
}

// ---- Readers for field hooks ----------------------------------------------------------

bool read_optional_map(Reader& r, std::optional<Value>& out) {
  bool null = false;
  if (!r.take_null(null)) return false;
  if (null) {
    out.reset();
    return true;
  }
  // emplace engages out before the map is read, so after a failure it holds a value that must not
  // be used.
  return r.read_map(out.emplace());
}

}  // namespace veltrane::json
