/*
 * Turns a value tree into compact JSON text by appending to a string the caller owns, so nested
 * values and separators share one buffer. write_compact picks the text by kind and calls itself
 * for array elements and object members. Floats first become a digit string with a decimal
 * exponent, and that pair is then laid out either around a point or with an exponent. Nothing here
 * clears the output, so text already in it stays in front.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace veltrane::json {

namespace {

// The shortest digits that read back as a finite `d`, and the decimal
// exponent of the first one: d = ±d[0].d[1]d[2]... * 10^exponent.
struct ShortestDigits {
  bool negative = false;
  int count = 0;
  int exponent = 0;
  // Only the first `count` characters are set and there is no terminator. A double needs at most
  // 17 significant digits, so 24 is enough.
  char digits[24];
};

// Needs a finite `d`, since the parsing below expects digits and an exponent. 1500.0 becomes
// "1.5e+03", which gives digits "15", count 2 and exponent 3.
ShortestDigits shortest_digits(double d) {
  // std::to_chars in scientific form gives the shortest round-trip digits:
  // "-d.ddde+XX".
  char buf[40];
  // The longest text, such as -2.2250738585072014e-308, has 24 characters, so the buffer cannot
  // run out and the error code is not consulted.
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  ShortestDigits out;
  const char* p = buf;
  const char* end = res.ptr;
  if (*p == '-') {
    out.negative = true;
    ++p;
  }
  while (p != end && *p != 'e') {
    if (*p != '.') out.digits[out.count++] = *p;
    ++p;
  }
  while (out.count > 1 && out.digits[out.count - 1] == '0') --out.count;  // never for shortest digits
  if (p != end) {
    ++p;  // 'e'
    const bool neg = *p == '-';
    ++p;
    int e = 0;
    for (; p != end; ++p) e = e * 10 + (*p - '0');
    out.exponent = neg ? -e : e;
  }
  return out;
}

// The digits laid out around the point; `whole_suffix` follows a whole number.
void append_positional(std::string& out, const ShortestDigits& s, std::string_view whole_suffix) {
  const int n = s.count;
  const int e = s.exponent;
  // The first digit lies right of the point: 0.0015 has digits "15" and exponent -3, so two zeros
  // go between "0." and "15".
  if (e < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out.append(s.digits, static_cast<std::size_t>(n));
  } else if (e <= n - 2) {
    // The point falls inside the digits: 12.5 has digits "125" and exponent 1, so two digits come
    // before it and one after.
    out.append(s.digits, static_cast<std::size_t>(e + 1));
    out += '.';
    out.append(s.digits + e + 1, static_cast<std::size_t>(n - e - 1));
  } else {
    // A whole number, padded up to its units place: "15" with exponent 3 gets two zeros and
    // becomes 1500.
    out.append(s.digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(e + 1 - n), '0');
    out += whole_suffix;
  }
}

void append_float_impl(std::string& out, double d, bool plus_exponent) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // -0.0 compares equal to 0 too, so the sign has to come from signbit.
  if (d == 0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  const ShortestDigits s = shortest_digits(d);
  if (s.negative) out += '-';
  // The ".0" keeps a whole float from reading like an integer: 5.0 stays "5.0".
  if (s.exponent >= -5 && s.exponent <= 15) {
    append_positional(out, s, ".0");
    return;
  }
  out += s.digits[0];
  if (s.count > 1) {
    out += '.';
    out.append(s.digits + 1, static_cast<std::size_t>(s.count - 1));
  }
  out += 'e';
  int e = s.exponent;
  if (e < 0) {
    out += '-';
    e = -e;
  } else if (plus_exponent) {
    out += '+';
  }
  out += std::to_string(e);
}

template <class Int>
void append_int(std::string& out, Int v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

void append_float(std::string& out, double d) { append_float_impl(out, d, true); }
void append_float_description(std::string& out, double d) { append_float_impl(out, d, false); }

void append_float_positional(std::string& out, double d) {
  // Zero needs no case of its own: it yields the single digit "0" with exponent 0, and the sign is
  // kept apart.
  if (!std::isfinite(d)) return;
  const ShortestDigits s = shortest_digits(d);
  if (s.negative) out += '-';
  append_positional(out, s, "");
}

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  // `run` marks the first byte not yet copied. Plain bytes are appended in one piece when an
  // escape or the end is reached.
  const char* run = p;
  for (; p != end; ++p) {
    // Where char is signed, bytes from 0x80 up would be negative and be taken for control
    // characters without this cast.
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(run, end);
  out += '"';
}

// Recursion follows the value's depth; values read from text are at most
// 127 levels deep and record values are shallow.
void write_compact(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Kind::UInt: append_int(out, v.as_uint()); break;
    case Kind::Int: append_int(out, v.as_int()); break;
    case Kind::Float: append_float(out, v.as_float()); break;
    case Kind::String: append_quoted(out, v.as_string()); break;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        write_compact(e, out);
      }
      out += ']';
      break;
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      for (const MemberRef m : v.as_object()) {
        if (!first) out += ',';
        first = false;
        append_quoted(out, m.key);
        out += ':';
        write_compact(m.value, out);
      }
      out += '}';
      break;
    }
  }
}

std::string to_compact(const Value& v) {
  std::string out;
  write_compact(v, out);
  return out;
}

std::string number_text(const Value& number) {
  std::string out;
  switch (number.kind()) {
    case Kind::UInt: append_int(out, number.as_uint()); break;
    case Kind::Int: append_int(out, number.as_int()); break;
    case Kind::Float: append_float(out, number.as_float()); break;
    default: break;
  }
  return out;
}

}  // namespace veltrane::json
