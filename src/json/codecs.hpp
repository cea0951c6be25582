// How a value of each type is read from JSON text and written as a
// json::Value: json::Codec<T>, chosen by a record field's member type.
//
// Types with a Codec here, with the expecting text of their "invalid type"
// errors: std::string ("a string"), bool ("a boolean"), std::uint32_t
// ("u32"), std::uint64_t ("u64"), std::int32_t ("i32"), std::int64_t
// ("i64"), double ("f64"), std::optional<T> (null or T), std::vector<T> (an
// array, "a sequence"), json::Value (any JSON), json::Decimal and
// json::DateTime; every record has one too (json/record.hpp). A type of your
// own gets a Codec specialisation:
//
//   template <> struct json::Codec<MyEnum> {
//     static bool read(json::Reader& r, MyEnum& out);
//     static json::Value write(const MyEnum& v);
//   };
//
// A Codec may also have `static bool read_value(json::Reader&, json::Value&)`,
// reading straight into what `write` would give; without one, reading into a
// value reads a T and writes it. Optionals, lists, records and decimals have
// one, so the one-pass reading (json::value_from_text) builds no C++ list or
// record on its way.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/datetime.hpp"
#include "json/decimal.hpp"
#include "json/lexer.hpp"
#include "json/value.hpp"

namespace veltrane::json {

template <class T>
struct Codec;  // no reading or writing for T (specialise it, or use a field hook)

// Reads one value of type T at the reader's position into `out`, which must
// be in its default state.
template <class T>
bool read(Reader& r, T& out) {
  return Codec<T>::read(r, out);
}
// The same, as an answer reader's result: the T read, or the reader's error.
template <class T>
std::expected<T, Error> read_one(Reader& r) {
  T out{};
  if (!read(r, out)) return std::unexpected(r.error());
  return out;
}
// The value of `v` as the writer makes it; the parts it makes go into one
// arena (json/arena.hpp).
template <class T>
Value to_value(const T& v) {
  BuildScope scope;
  return detail::Build::leave(scope, Codec<T>::write(v));
}
// Reads one value of type T and gives the JSON value to_value would make of
// it, in one pass: lists and records go straight into the value, without a
// C++ list or record in between. The same errors at the same positions as
// read<T>; `out` is only set on success. Built into the reader's arena (the
// one-pass entry points give it one), else into a scope opened here.
namespace detail {
// read_as_value inside a reading that has its arena (the codecs' own parts).
template <class T>
[[gnu::always_inline]] inline bool read_value_in(Reader& r, Value& out) {
  if constexpr (requires { Codec<T>::read_value(r, out); }) {
    return Codec<T>::read_value(r, out);
  } else {
    T v{};
    if (!Codec<T>::read(r, v)) return false;
    Build::assign(out, Codec<T>::write(v));
    return true;
  }
}
}  // namespace detail

template <class T>
bool read_as_value(Reader& r, Value& out) {
  if (r.arena() == nullptr) [[unlikely]]
    return r.with_arena(out, [&] { return detail::read_value_in<T>(r, out); });
  return detail::read_value_in<T>(r, out);
}

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& out) { return r.read_string(out); }
  static Value write(const std::string& v) { return Value::string(v); }
  // Straight into the value's own string: the text is copied once, not into
  // a std::string first and then into the value.
  [[gnu::always_inline]] static bool read_value(Reader& r, Value& out) {
#if defined(__SSE2__)
    __m128i bytes;
    std::size_t n;
    if (r.take_short_str(bytes, n)) {  // ids, prices, names: one load, no scan
      detail::Build::set_inline(out, bytes, n);
      return true;
    }
#endif
    std::string_view s;
    if (!r.read_str(s)) return false;
    r.make_string(out, s);
    return true;
  }
};
template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& out) { return r.read_bool(out); }
  static Value write(bool v) { return Value(v); }
  static bool read_value(Reader& r, Value& out) {
    bool v;
    if (!r.read_bool(v)) return false;
    detail::Build::set_bool(out, v);
    return true;
  }
};
template <>
struct Codec<std::uint32_t> {
  static bool read(Reader& r, std::uint32_t& out) { return r.read_u32(out); }
  static Value write(std::uint32_t v) { return Value::uint(v); }
  static bool read_value(Reader& r, Value& out) {
    std::uint32_t v;
    if (!r.read_u32(v)) return false;
    detail::Build::set_uint(out, v);
    return true;
  }
};
template <>
struct Codec<std::uint64_t> {
  static bool read(Reader& r, std::uint64_t& out) { return r.read_u64(out); }
  static Value write(std::uint64_t v) { return Value::uint(v); }
  static bool read_value(Reader& r, Value& out) {
    std::uint64_t v;
    if (!r.read_u64(v)) return false;
    detail::Build::set_uint(out, v);
    return true;
  }
};
// Signed integers that are not negative are written as unsigned numbers, as
// the value's number kinds are decided by sign.
template <>
struct Codec<std::int32_t> {
  static bool read(Reader& r, std::int32_t& out) { return r.read_i32(out); }
  static Value write(std::int32_t v) {
    return v < 0 ? Value::integer(v) : Value::uint(static_cast<std::uint64_t>(v));
  }
  static bool read_value(Reader& r, Value& out) {
    std::int32_t v;
    if (!r.read_i32(v)) return false;
    if (v < 0)
      detail::Build::set_int(out, v);
    else
      detail::Build::set_uint(out, static_cast<std::uint64_t>(v));
    return true;
  }
};
template <>
struct Codec<std::int64_t> {
  static bool read(Reader& r, std::int64_t& out) { return r.read_i64(out); }
  static Value write(std::int64_t v) {
    return v < 0 ? Value::integer(v) : Value::uint(static_cast<std::uint64_t>(v));
  }
  static bool read_value(Reader& r, Value& out) {
    std::int64_t v;
    if (!r.read_i64(v)) return false;
    if (v < 0)
      detail::Build::set_int(out, v);
    else
      detail::Build::set_uint(out, static_cast<std::uint64_t>(v));
    return true;
  }
};
template <>
struct Codec<double> {
  static bool read(Reader& r, double& out) { return r.read_f64(out); }
  static Value write(double v) { return Value::number(v); }  // not finite -> null
  static bool read_value(Reader& r, Value& out) {
    double v;
    if (!r.read_f64(v)) return false;
    detail::Build::set_float(out, v);
    return true;
  }
};
template <>
struct Codec<Value> {
  static bool read(Reader& r, Value& out) { return r.read_value(out); }
  static Value write(const Value& v) { return v; }
  static bool read_value(Reader& r, Value& out) { return r.read_value(out); }
};
// A JSON string holding the decimal's text ("a Decimal type representing a
// fixed-point number"); written back as its plain text.
template <>
struct Codec<Decimal> {
  static constexpr std::string_view expecting = "a Decimal type representing a fixed-point number";
  static bool read(Reader& r, Decimal& out);
  static Value write(const Decimal& v) { return Value::string(v.to_string()); }
  // A text that prints as itself is taken as it is (prices and sizes are).
  [[gnu::always_inline]] static bool read_value(Reader& r, Value& out) {
#if defined(__SSE2__)
    __m128i bytes;
    std::size_t n;
    if (r.take_short_str(bytes, n)) {  // prices and sizes: one load, checked in place
      if (n != 0 && Decimal::prints_as_itself_vector(bytes, n)) {
        detail::Build::set_inline(out, bytes, n);
        return true;
      }
      alignas(16) char buf[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(buf), bytes);
      return read_value_parsed(r, std::string_view(buf, n), out);
    }
#endif
    std::string_view s;
    if (!r.read_str(s, expecting)) return false;
    if (Decimal::prints_as_itself(s)) {
      r.make_string(out, s);
      return true;
    }
    return read_value_parsed(r, s, out);
  }

 private:
  static bool read_value_parsed(Reader& r, std::string_view s, Value& out);
};
// A JSON string holding an RFC 3339 date-time ("an RFC 3339 formatted date
// and time string"); a text that does not parse fails with the parser's
// message; written back in UTC.
template <>
struct Codec<DateTime> {
  static constexpr std::string_view expecting = "an RFC 3339 formatted date and time string";
  static bool read(Reader& r, DateTime& out);
  static Value write(const DateTime& v) { return Value::string(v.to_string()); }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(Reader& r, std::optional<T>& out) {
    bool null = false;
    if (!r.take_null(null)) return false;
    if (null) {
      out.reset();
      return true;
    }
    return Codec<T>::read(r, out.emplace());
  }
  static Value write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : Value(); }
  static bool read_value(Reader& r, Value& out) {
    bool null = false;
    if (!r.take_null(null)) return false;
    if (null) {
      detail::Build::set_null(out);
      return true;
    }
    return detail::read_value_in<T>(r, out);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  // One JSON array, each element read by `read_element(list)`, which appends
  // it; `list` then holds the elements read so far even when the array
  // fails, so callers use it only on success. Both readings share this walk.
  template <class ReadElement>
  static bool walk(Reader& r, ReadElement&& read_element) {
    int c = r.peek();
    if (c < 0) return r.syntax_error(msg::eof_value);
    if (c != '[') return r.invalid_type("a sequence");
    if (!r.enter()) return false;
    r.bump();
    bool first = true, ok = true;
    for (;;) {
      bool more = false;
      if (!r.next_element(first, more)) {
        ok = false;
        break;
      }
      if (!more) break;
      if (!read_element()) {
        ok = false;
        break;
      }
    }
    r.leave();
    if (r.end_array(ok)) return true;
    r.fix_position();
    return false;
  }
  static bool read(Reader& r, std::vector<T>& out) {
    return walk(r, [&] {
      if (out.empty()) out.reserve(4);  // then doubling: short lists allocate once
      return Codec<T>::read(r, out.emplace_back());
    });
  }
  static Value write(const std::vector<T>& v) {
    BuildScope scope;
    Array a;
    a.reserve(v.size());
    for (const T& e : v) a.push_back(Codec<T>::write(e));
    return detail::Build::leave(scope, Value::array(std::move(a)));
  }
  // As read, each element read straight into its value; the elements wait
  // on the reader's stack until the array closes and is made at once.
  static bool read_value(Reader& r, Value& out) {
    const std::size_t mark = r.element_mark();
    const bool ok = walk(r, [&] {
      Value v;  // (the stack may move while `v` is read)
      if (!detail::read_value_in<T>(r, v)) return false;
      r.push_element(std::move(v));
      return true;
    });
    if (!ok) {
      r.drop_elements(mark);
      return false;
    }
    detail::Build::assign(out, r.take_elements(mark));
    return true;
  }
};

// ---- Readers for field hooks -------------------------------------------------

// null (absent) or a JSON object ("a map"), as a Value.
bool read_optional_map(Reader& r, std::optional<Value>& out);

}  // namespace veltrane::json
