// The compact JSON text of a value, and the text of numbers.
#pragma once

#include <string>
#include <string_view>

#include "json/value.hpp"

namespace veltrane::json {

// Compact JSON: no whitespace, object members in the value's key order.
// Strings escape '"', '\\', \b \t \n \f \r and other controls as \u00XX
// (lower-case hex); everything else, '/' and non-ASCII included, as is.
void write_compact(const Value& v, std::string& out);
std::string to_compact(const Value& v);

// A float by its shortest round-trip digits: plain notation with at least one
// fraction digit when the decimal exponent is from -5 to 15 (5.0, 0.00001,
// 1000000000000000.0), else d[.ddd]e±x (1e+16, 1.5e-7); -0.0 keeps its sign.
// Not finite: "null".
void append_float(std::string& out, double d);

// The same digits as a reader's description of a float found ("floating
// point `...`"): like append_float, without the "+" of a positive exponent.
void append_float_description(std::string& out, double d);

// A finite float by its shortest round-trip digits laid out positionally,
// never with an exponent: zeros fill up to the point for large values
// (1e21 is a 1 and 21 zeros, 2^60 + 1 is 1152921504606847000), "0." and
// zeros come before small ones (1e-7 is 0.0000001), a whole number has no
// point (1.0 is 1), and -0.0 is -0. Not finite: nothing is written.
void append_float_positional(std::string& out, double d);

// A JSON string literal of `s` as write_compact writes it.
void append_quoted(std::string& out, std::string_view s);

// True for the three number kinds.
inline bool is_number(const Value& v) noexcept {
  return v.kind() == Kind::UInt || v.kind() == Kind::Int || v.kind() == Kind::Float;
}

// A number's text: an integer in decimal ("-" first when negative), a float
// as append_float writes it (0.01, 1.0, -0.0, 1e-6, 1e+16). Empty for a value
// that is no number.
std::string number_text(const Value& number);

}  // namespace veltrane::json
