// The JSON record reader: reads a record straight from the answer text, in one
// pass, into a plain C++ struct, driven by one table of fields per record; and
// the generic writer that turns the same struct into a json::Value.
//
// A record is a struct plus a table:
//
//   struct OrderLevel {
//     json::Decimal price;
//     json::Decimal size;
//
//     static constexpr std::string_view json_name = "OrderLevel";  // "struct OrderLevel"
//     static constexpr auto json_fields() {
//       return std::array{
//           json::field<&OrderLevel::price>("price"),
//           json::field<&OrderLevel::size>("size"),
//       };
//     }
//   };
//
//   struct OrderBook {
//     std::string market;
//     std::vector<OrderLevel> bids;
//     std::optional<bool> neg_risk;                   // absent or null -> nullopt
//     std::string tick;                               // read by a hook
//     static constexpr std::string_view json_name = "OrderBook";
//     static constexpr auto json_fields() {
//       return std::array{
//           json::field<&OrderBook::market>("market"),  // required
//           json::field<&OrderBook::bids>("bids"),      // required list
//           // optional, and the array form may end before it:
//           json::field<&OrderBook::neg_risk>("neg_risk", json::Presence::Defaulted),
//           json::field<&OrderBook::tick, read_tick_text>("tick"),  // custom reader
//       };
//     }
//   };
//
//   bool read_tick_text(json::Reader& r, std::string& out) {
//     json::Value v;
//     if (!r.read_value(v)) return false;
//     if (v.kind() == json::Kind::String) { out = v.as_string(); return true; }
//     if (json::is_number(v)) { out = json::number_text(v); return true; }
//     return r.fail("expected string or number for tick size");  // positioned by the record
//   }
//
//   std::expected<OrderBook, json::Error> book = json::from_body<OrderBook>(body);
//   std::expected<std::vector<OrderLevel>, json::Error> levels =
//       json::from_body<std::vector<OrderLevel>>(body);
//   json::Value out = json::to_value(*book);   // every field, keys sorted, absent as null
//
//   // The same value in one pass, when only the value is wanted (the clients):
//   // no C++ record or list in between, the same errors at the same places.
//   std::expected<json::Value, json::Error> same = json::value_from_text<OrderBook>(text);
//
// The field's member type chooses how its value is read and written, through
// json::Codec<T>: std::string ("a string"), bool ("a boolean"), std::uint32_t
// ("u32"), std::uint64_t ("u64"), std::int32_t ("i32"), std::int64_t ("i64"),
// double ("f64"), std::optional<T> (null or T), std::vector<T> (an array,
// "a sequence"), json::Value (any JSON), json::Decimal, json::DateTime, and
// any record (a struct with json_name and json_fields). A type of your own
// gets a Codec specialisation:
//
//   template <> struct json::Codec<MyEnum> {
//     static bool read(json::Reader& r, MyEnum& out);
//     static json::Value write(const MyEnum& v);
//   };
//
// (a Codec may also have `static bool read_value(json::Reader&, json::Value&)`,
// reading straight into what `write` would give; without one, the one-pass
// reading reads a T and writes it) and a single field can take its own
// reader and writer instead:
// json::field<&R::member, read_fn, write_fn>("key") with
// `bool read_fn(json::Reader&, T&)` and `json::Value write_fn(const T&)`
// (pass nullptr for the one you do not replace).
//
// Presence: Required (the default, except for std::optional members) fails
// with "missing field `key`" when the object lacks the key; Optional leaves
// the member as it was default-constructed when the key is absent, but the
// array form must still hold its element; Defaulted also leaves the member as
// constructed and, in the array form, takes that default when the array has
// already ended (the list members of the catalogue, OrderBook.neg_risk).
//
// Rules every record follows: an object (keys compared byte for byte after
// unescaping; undeclared keys skipped whole, however deep; a declared key
// given twice fails with "duplicate field `key`" before its value is looked
// at; the first missing required field in declaration order fails) or an
// array of the fields in declaration order ("invalid length N, expected
// struct X with M elements"); anything else is "invalid type: <found>,
// expected struct X". Arrays and objects that are read take one level of a
// nesting allowance of 128 ("recursion limit exceeded" on the 128th);
// skipped values take none and are walked without recursion. Every error
// carries " at line L column C" as the positions rules say.
//
// Reader functions return false on failure with the error kept in the Reader;
// the entry points turn that into std::expected<T, json::Error>.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/datetime.hpp"
#include "json/decimal.hpp"
#include "json/error.hpp"
#include "json/utf8.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace veltrane::json {

// The reader's fixed syntax messages, for hooks that raise them.
namespace msg {
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma_or_end = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma_or_end = "expected `,` or `}`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view key_must_be_a_string = "key must be a string";
inline constexpr std::string_view lone_leading_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view unexpected_end_of_hex_escape = "unexpected end of hex escape";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
}  // namespace msg

// A number as the reader classes it: an unsigned 64-bit integer (no sign, no
// fraction, no exponent), a negative 64-bit integer, or a double (everything
// else, -0 and integers beyond both ranges included).
struct Number {
  Kind kind = Kind::UInt;  // Kind::UInt, Kind::Int or Kind::Float
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

namespace detail {
// First byte at or after `p` that is '"', '\\' or a control character.
inline const char* scan_string(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i ctrl = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                     _mm_cmpeq_epi8(_mm_max_epu8(x, ctrl), ctrl));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p != end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
  }
  return p;
}

inline bool is_space(unsigned char c) noexcept {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// First byte at or after `p` that is not JSON whitespace. Indented answers
// put a newline and a dozen spaces before most keys and values: one 16-byte
// compare covers such a run. (Out of line: callers check the first byte.)
const char* skip_space_run(const char* p, const char* end) noexcept;
inline const char* skip_space(const char* p, const char* end) noexcept {
  if (p != end && static_cast<unsigned char>(*p) > ' ') return p;
  return skip_space_run(p, end);
}
}  // namespace detail

// The reading state over one text: the text, the position, a scratch buffer
// for unescaped strings, the nesting allowance and the first error.
class Reader {
 public:
  static constexpr std::uint8_t kNesting = 128;

  // `text` must outlive the reader; it is read in place.
  explicit Reader(std::string_view text) noexcept
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // ---- Position -----------------------------------------------------------
  std::size_t offset() const noexcept { return static_cast<std::size_t>(p_ - begin_); }
  std::string_view text() const noexcept { return {begin_, static_cast<std::size_t>(end_ - begin_)}; }

  // Skips whitespace (space, tab, LF, CR) and returns the next byte, not
  // consumed, or -1 at the end of the text.
  int peek() noexcept {
    if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ') return static_cast<unsigned char>(*p_);
    p_ = detail::skip_space_run(p_, end_);
    return p_ != end_ ? static_cast<unsigned char>(*p_) : -1;
  }
  // Consumes one byte (the one peek returned).
  void bump() noexcept { ++p_; }

  // ---- Values: each skips whitespace first; false = failed, error kept ----
  // A JSON string, unescaped: in place when it has no escapes, else in the
  // scratch buffer; valid until the next read. Another token fails with
  // "invalid type: <found>, expected <expecting>".
  bool read_str(std::string_view& out, std::string_view expecting = "a string") {
    if (p_ != end_ && *p_ == '"') {
      ++p_;
      return parse_str_body(out);
    }
    return read_str_slow(out, expecting);
  }
  bool read_string(std::string& out);  // "a string"
  bool read_bool(bool& out);           // "a boolean"
  bool read_u32(std::uint32_t& out);   // "u32"
  bool read_u64(std::uint64_t& out);   // "u64"
  bool read_i32(std::int32_t& out);    // "i32"
  bool read_i64(std::int64_t& out);    // "i64"
  bool read_f64(double& out);          // "f64"; integers converted
  // Any number with its kind; another token is an invalid type naming `expecting`.
  bool read_number(Number& out, std::string_view expecting);
  // Any JSON value; its arrays and objects take nesting levels; in an object
  // a repeated key keeps the later value.
  bool read_value(Value& out);
  // A JSON object as a Value; another token: "invalid type: <found>, expected a map".
  bool read_map(Value& out);
  // Passes over one JSON value of any kind and depth, checking its syntax;
  // no nesting levels, no recursion, nothing stored.
  bool skip_value();
  // If the next token is null, consumes it and sets `found`; a misspelt null
  // fails ("expected ident", or "EOF while parsing a value").
  bool take_null(bool& found) {
    if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ' && *p_ != 'n') return true;
    return take_null_slow(found);
  }

  // ---- Pieces for hooks that read structures of their own -----------------
  // The letters of a literal after its first byte (e.g. "ull"): "expected
  // ident" on a wrong letter, "EOF while parsing a value" at the end.
  bool parse_ident(std::string_view rest);
  // Whitespace, then ":" ("expected `:`", "EOF while parsing an object").
  bool parse_colon() {
    if (p_ != end_ && *p_ == ':') {
      ++p_;
      return true;
    }
    return parse_colon_slow();
  }
  // Takes one nesting level before an opening bracket ("recursion limit
  // exceeded" when none is left); `leave` gives it back.
  bool enter() noexcept {
    if (--depth_ == 0) return syntax_error(msg::recursion_limit);
    return true;
  }
  void leave() noexcept { ++depth_; }
  // Array step before an element: sets `more` to false at "]" (left in place).
  // `first` is true before the first element and cleared here.
  bool next_element(bool& first, bool& more) {
    if (!first && end_ - p_ > 1 && *p_ == ',' && static_cast<unsigned char>(p_[1]) > ' ' &&
        p_[1] != ']') {
      ++p_;
      more = true;
      return true;
    }
    return next_element_slow(first, more);
  }
  // Object step before a member: at "}" (left in place) sets `more` false;
  // otherwise consumes the key's quote and unescapes the key into `key`.
  bool next_key(bool& first, bool& more, std::string_view& key) {
    if (!first && end_ - p_ > 1 && p_[0] == ',' && p_[1] == '"') {
      p_ += 2;
      more = true;
      return parse_str_body(key);
    }
    return next_key_slow(first, more, key);
  }
  // Closing checks of an array / object that was entered. When `ok` is false
  // the body already failed: the check still consumes what it accepts, its
  // own error is dropped, and false is returned.
  bool end_array(bool ok);
  bool end_object(bool ok);

  // ---- Errors ---------------------------------------------------------------
  // A composed error without a position yet: it takes the position where it
  // leaves the enclosing value or record reader. Always returns false.
  bool fail(std::string message);
  // A syntax error naming the next byte (the byte looked at, or the last byte
  // at the end of the text). Always returns false.
  bool syntax_error(std::string_view message);
  // An error naming the last byte consumed. Always returns false.
  bool error_here(std::string_view message);
  // Reads the token at the position and fails with "invalid type: <found>,
  // expected <expecting>" (or the token's own syntax error, or "expected
  // value" for a byte that starts no value), positioned after the token or
  // before an array's or object's bracket.
  bool invalid_type(std::string_view expecting);
  // Fails with "invalid value: string \"...\", expected <expecting>" for a
  // string just read, positioned after it.
  bool invalid_value_string(std::string_view value, std::string_view expecting);
  // Gives a composed error still without a position the current position.
  void fix_position() noexcept;

  bool failed() const noexcept { return has_error_; }
  // The error with its line and column (position fixed first).
  Error error();

  // After the whole value: only whitespace may follow ("trailing characters").
  bool finish() {
    if (peek() >= 0) return syntax_error(msg::trailing_characters);
    return true;
  }

  // Low-level parts used by the templates below.
  bool parse_number_after_sign(bool positive, Number& out);  // at the first digit
  // The rest of a string after its opening quote: in place when it has no
  // escapes, else unescaped into the scratch buffer.
  bool parse_str_body(std::string_view& out) {
    const char* q = detail::scan_string(p_, end_);
    if (q != end_ && *q == '"') {
      out = std::string_view(p_, static_cast<std::size_t>(q - p_));
      p_ = q + 1;
      return true;
    }
    return parse_str_slow(out);
  }

 private:
  bool set_error(std::string message, std::size_t at, bool positioned);
  bool read_str_slow(std::string_view& out, std::string_view expecting);
  bool take_null_slow(bool& found);
  bool parse_colon_slow();
  bool next_element_slow(bool& first, bool& more);
  bool next_key_slow(bool& first, bool& more, std::string_view& key);
  bool parse_str_slow(std::string_view& out);
  bool value_impl(Value& out);
  template <class Int>
  bool read_int(Int& out, std::string_view expecting);

  const char* begin_;
  const char* p_;
  const char* end_;
  std::uint8_t depth_ = kNesting;
  std::string scratch_;
  std::string stack_;  // open brackets while skipping

  bool has_error_ = false;
  bool positioned_ = false;
  std::size_t error_at_ = 0;
  std::string message_;
};

// Formats "invalid type: <found>, expected <expecting>" pieces for hooks.
std::string describe_number(const Number& n);  // "integer `5`", "floating point `0.5`"
std::string describe_string(std::string_view s);  // "string \"...\"" with escapes

// ---- Codecs: how a value of a type is read and written ----------------------

template <class T>
struct Codec;  // no reading or writing for T (specialise it, or use a field hook)

template <class R>
concept Record = requires {
  { R::json_name } -> std::convertible_to<std::string_view>;
  R::json_fields();
};

// Reads one value of type T at the reader's position into `out`, which must
// be in its default state.
template <class T>
bool read(Reader& r, T& out) {
  return Codec<T>::read(r, out);
}
template <class T>
Value to_value(const T& v) {
  return Codec<T>::write(v);
}
// Reads one value of type T and gives the JSON value to_value would make of
// it, in one pass: lists and records go straight into the value, without a
// C++ list or record in between. The same errors at the same positions as
// read<T>; `out` is only set on success.
template <class T>
bool read_as_value(Reader& r, Value& out) {
  if constexpr (requires { Codec<T>::read_value(r, out); }) {
    return Codec<T>::read_value(r, out);
  } else {
    T v{};
    if (!Codec<T>::read(r, v)) return false;
    out = Codec<T>::write(v);
    return true;
  }
}

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& out) { return r.read_string(out); }
  static Value write(const std::string& v) { return Value::string(v); }
};
template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& out) { return r.read_bool(out); }
  static Value write(bool v) { return Value(v); }
};
template <>
struct Codec<std::uint32_t> {
  static bool read(Reader& r, std::uint32_t& out) { return r.read_u32(out); }
  static Value write(std::uint32_t v) { return Value::uint(v); }
};
template <>
struct Codec<std::uint64_t> {
  static bool read(Reader& r, std::uint64_t& out) { return r.read_u64(out); }
  static Value write(std::uint64_t v) { return Value::uint(v); }
};
// Signed integers that are not negative are written as unsigned numbers, as
// the value's number kinds are decided by sign.
template <>
struct Codec<std::int32_t> {
  static bool read(Reader& r, std::int32_t& out) { return r.read_i32(out); }
  static Value write(std::int32_t v) {
    return v < 0 ? Value::integer(v) : Value::uint(static_cast<std::uint64_t>(v));
  }
};
template <>
struct Codec<std::int64_t> {
  static bool read(Reader& r, std::int64_t& out) { return r.read_i64(out); }
  static Value write(std::int64_t v) {
    return v < 0 ? Value::integer(v) : Value::uint(static_cast<std::uint64_t>(v));
  }
};
template <>
struct Codec<double> {
  static bool read(Reader& r, double& out) { return r.read_f64(out); }
  static Value write(double v) { return Value::number(v); }  // not finite -> null
};
template <>
struct Codec<Value> {
  static bool read(Reader& r, Value& out) { return r.read_value(out); }
  static Value write(const Value& v) { return v; }
};
// A JSON string holding the decimal's text ("a Decimal type representing a
// fixed-point number"); written back as its plain text.
template <>
struct Codec<Decimal> {
  static constexpr std::string_view expecting = "a Decimal type representing a fixed-point number";
  static bool read(Reader& r, Decimal& out);
  static Value write(const Decimal& v) { return Value::string(v.to_string()); }
  static bool read_value(Reader& r, Value& out);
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
      out = Value();
      return true;
    }
    return read_as_value<T>(r, out);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  // One JSON array, each element handed to `read_element(list)` after the
  // list has room for it; `list` is kept only when the whole array reads.
  template <class List, class ReadElement>
  static bool walk(Reader& r, List& list, ReadElement&& read_element) {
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
      if (list.empty()) list.reserve(4);  // then doubling: short lists allocate once
      if (!read_element(list)) {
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
    return walk(r, out, [&](std::vector<T>& l) { return Codec<T>::read(r, l.emplace_back()); });
  }
  static Value write(const std::vector<T>& v) {
    Array a;
    a.reserve(v.size());
    for (const T& e : v) a.push_back(Codec<T>::write(e));
    return Value::array(std::move(a));
  }
  // As read, each element read straight into its value.
  static bool read_value(Reader& r, Value& out) {
    Array a;
    if (!walk(r, a, [&](Array& l) { return read_as_value<T>(r, l.emplace_back()); }))
      return false;
    out = Value::array(std::move(a));
    return true;
  }

};

// ---- Record tables -------------------------------------------------------------

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

template <class R>
struct Field {
  std::string_view key;
  Presence presence = Presence::Required;
  bool (*read)(Reader&, R&) = nullptr;
  Value (*write)(const R&) = nullptr;
  // read, then write, fused: the member's value as the writer gives it.
  bool (*read_value)(Reader&, Value&) = nullptr;
  // How the record's Python class shows the field: its attribute name (empty:
  // made from the key by the record's naming rule), and whether it is an
  // attribute at all (an unexposed field is still read, written, and seen
  // by to_dict and str).
  std::string_view attr{};
  bool exposed = true;

  constexpr Field named(std::string_view name) const {
    Field f = *this;
    f.attr = name;
    return f;
  }
  constexpr Field unexposed() const {
    Field f = *this;
    f.exposed = false;
    return f;
  }
};

// How a record's attribute names are made from its keys.
enum class Naming : std::uint8_t {
  AsKey,      // the key as it is ("condition_id")
  SnakeCase,  // camelCase keys in snake_case ("conditionId" -> "condition_id")
};

// Record-level options, an optional `static constexpr json::RecordOptions
// json_options` member of the record; a record without one takes these.
struct RecordOptions {
  std::string_view class_name{};  // the Python class; empty: the record's json_name
  Naming naming = Naming::AsKey;
};

namespace detail {
template <class R>
constexpr RecordOptions record_options() {
  if constexpr (requires { R::json_options; })
    return R::json_options;
  else
    return RecordOptions{};
}
}  // namespace detail

namespace detail {
template <class M>
struct member_traits;
template <class C, class T>
struct member_traits<T C::*> {
  using record = C;
  using type = T;
};
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <auto M, auto Hook>
bool read_member(Reader& r, typename member_traits<decltype(M)>::record& rec) {
  using T = typename member_traits<decltype(M)>::type;
  if constexpr (std::is_same_v<decltype(Hook), std::nullptr_t>)
    return Codec<T>::read(r, rec.*M);
  else
    return Hook(r, rec.*M);
}
template <auto M, auto Hook>
Value write_member(const typename member_traits<decltype(M)>::record& rec) {
  using T = typename member_traits<decltype(M)>::type;
  if constexpr (std::is_same_v<decltype(Hook), std::nullptr_t>)
    return Codec<T>::write(rec.*M);
  else
    return Hook(rec.*M);
}
template <auto M, auto ReadHook, auto WriteHook>
bool read_member_value(Reader& r, Value& out) {
  using T = typename member_traits<decltype(M)>::type;
  if constexpr (std::is_same_v<decltype(ReadHook), std::nullptr_t> &&
                std::is_same_v<decltype(WriteHook), std::nullptr_t>) {
    return read_as_value<T>(r, out);
  } else {
    T v{};
    bool ok;
    if constexpr (std::is_same_v<decltype(ReadHook), std::nullptr_t>)
      ok = Codec<T>::read(r, v);
    else
      ok = ReadHook(r, v);
    if (!ok) return false;
    if constexpr (std::is_same_v<decltype(WriteHook), std::nullptr_t>)
      out = Codec<T>::write(v);
    else
      out = WriteHook(v);
    return true;
  }
}
}  // namespace detail

// One row of a record table. `ReadHook` (bool(Reader&, T&)) and `WriteHook`
// (Value(const T&)) replace the member type's Codec for this field.
template <auto Member, auto ReadHook = nullptr, auto WriteHook = nullptr>
constexpr Field<typename detail::member_traits<decltype(Member)>::record> field(
    std::string_view key,
    Presence presence =
        detail::is_optional<typename detail::member_traits<decltype(Member)>::type>
            ? Presence::Optional
            : Presence::Required) {
  return {key, presence, &detail::read_member<Member, ReadHook>,
          &detail::write_member<Member, WriteHook>,
          &detail::read_member_value<Member, ReadHook, WriteHook>};
}

namespace detail {

// What the reader and writer derive from a record's table at compile time.
template <class R>
struct RecordMeta {
  static constexpr auto fields = R::json_fields();
  static constexpr std::size_t size = fields.size();
  static_assert(size > 0 && size < 65535, "a record has between 1 and 65534 fields");

  static constexpr std::size_t max_len = [] {
    std::size_t m = 0;
    for (const auto& f : fields) m = std::max(m, f.key.size());
    return m;
  }();

  // Field indices ordered by key length (declaration order within a length),
  // and where each length starts in that order.
  static constexpr std::array<std::uint16_t, size> by_len = [] {
    std::array<std::uint16_t, size> a{};
    std::size_t n = 0;
    for (std::size_t len = 0; len <= max_len; ++len)
      for (std::size_t i = 0; i < size; ++i)
        if (fields[i].key.size() == len) a[n++] = static_cast<std::uint16_t>(i);
    return a;
  }();
  static constexpr std::array<std::uint16_t, max_len + 2> len_start = [] {
    std::array<std::uint16_t, max_len + 2> s{};
    std::size_t j = 0;
    for (std::size_t len = 0; len <= max_len + 1; ++len) {
      while (j < size && fields[by_len[j]].key.size() < len) ++j;
      s[len] = static_cast<std::uint16_t>(j);
    }
    return s;
  }();
  // Field indices in ascending order of key bytes: the writer's order.
  static constexpr std::array<std::uint16_t, size> by_key = [] {
    std::array<std::uint16_t, size> a{};
    for (std::size_t i = 0; i < size; ++i) a[i] = static_cast<std::uint16_t>(i);
    for (std::size_t i = 1; i < size; ++i)  // insertion sort: tables are small
      for (std::size_t j = i; j > 0 && fields[a[j]].key < fields[a[j - 1]].key; --j)
        std::swap(a[j], a[j - 1]);
    return a;
  }();
  // Where each field's member sits in the written object.
  static constexpr std::array<std::uint16_t, size> key_pos = [] {
    std::array<std::uint16_t, size> a{};
    for (std::size_t j = 0; j < size; ++j) a[by_key[j]] = static_cast<std::uint16_t>(j);
    return a;
  }();
  static constexpr bool keys_unique = [] {
    for (std::size_t i = 1; i < size; ++i)
      if (fields[by_key[i - 1]].key == fields[by_key[i]].key) return false;
    return true;
  }();
  static_assert(keys_unique, "a record declares each key once");

  // Keys are short: compared a word at a time, without a call to memcmp.
  static bool same(const char* a, const char* b, std::size_t n) noexcept {
    for (; n >= 8; a += 8, b += 8, n -= 8) {
      std::uint64_t x, y;
      std::memcpy(&x, a, 8);
      std::memcpy(&y, b, 8);
      if (x != y) return false;
    }
    if (n >= 4) {  // two overlapping 4-byte words cover 4 to 7 bytes
      std::uint32_t x0, y0, x1, y1;
      std::memcpy(&x0, a, 4);
      std::memcpy(&y0, b, 4);
      std::memcpy(&x1, a + n - 4, 4);
      std::memcpy(&y1, b + n - 4, 4);
      return x0 == y0 && x1 == y1;
    }
    for (std::size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  static int find(std::string_view key, std::size_t hint) noexcept {
    const std::size_t n = key.size();
    if (hint < size && fields[hint].key.size() == n && same(fields[hint].key.data(), key.data(), n))
      return static_cast<int>(hint);
    if (n > max_len) return -1;
    for (std::size_t i = len_start[n]; i < len_start[n + 1]; ++i) {
      const auto& f = fields[by_len[i]];
      if (same(f.key.data(), key.data(), n)) return by_len[i];
    }
    return -1;
  }

  static const std::string& type_text() {
    static const std::string s = "struct " + std::string(R::json_name);
    return s;
  }
  static const std::string& length_text() {
    static const std::string s = "struct " + std::string(R::json_name) + " with " +
                                 std::to_string(size) + (size == 1 ? " element" : " elements");
    return s;
  }
};

std::string missing_field_message(std::string_view key);
std::string duplicate_field_message(std::string_view key);
std::string invalid_length_message(std::size_t n, std::string_view expected);

template <class R>
using SeenFields = std::array<std::uint64_t, (RecordMeta<R>::size + 63) / 64>;

inline bool field_seen(std::span<const std::uint64_t> seen, std::size_t i) {
  return seen[i / 64] >> (i % 64) & 1;
}

// The members of an object form, up to its closing brace: each declared key
// once (a repeat fails before its value is read), undeclared keys skipped
// whole, then the first missing required field. `read_member(i)` reads the
// value of field i wherever the caller keeps it.
template <class R, class ReadMember>
bool walk_object_members(Reader& r, SeenFields<R>& seen, ReadMember&& read_member) {
  using M = RecordMeta<R>;
  bool first = true;
  std::size_t hint = 0;
  for (;;) {
    bool more = false;
    std::string_view key;
    if (!r.next_key(first, more, key)) return false;
    if (!more) break;
    const int idx = M::find(key, hint);
    if (idx < 0) {
      if (!r.parse_colon() || !r.skip_value()) return false;
      continue;
    }
    const std::size_t i = static_cast<std::size_t>(idx);
    if (field_seen(seen, i)) return r.fail(duplicate_field_message(M::fields[i].key));
    seen[i / 64] |= std::uint64_t{1} << (i % 64);
    if (!r.parse_colon() || !read_member(i)) return false;
    hint = i + 1;
  }
  for (std::size_t i = 0; i < M::size; ++i)
    if (M::fields[i].presence == Presence::Required && !field_seen(seen, i))
      return r.fail(missing_field_message(M::fields[i].key));
  return true;
}

template <class R>
bool read_object_body(Reader& r, R& out) {
  SeenFields<R> seen{};
  return walk_object_members<R>(
      r, seen, [&](std::size_t i) { return RecordMeta<R>::fields[i].read(r, out); });
}

template <class R>
bool read_array_body(Reader& r, R& out) {
  using M = RecordMeta<R>;
  bool first = true;
  bool ended = false;
  for (std::size_t i = 0; i < M::size; ++i) {
    if (!ended) {
      bool more = false;
      if (!r.next_element(first, more)) return false;
      ended = !more;
    }
    if (ended) {
      if (M::fields[i].presence == Presence::Defaulted) continue;
      return r.fail(invalid_length_message(i, M::length_text()));
    }
    if (!M::fields[i].read(r, out)) return false;
  }
  return true;
}

template <class R>
bool read_record(Reader& r, R& out) {
  using M = RecordMeta<R>;
  const int c = r.peek();
  if (c < 0) return r.syntax_error(msg::eof_value);
  bool ok;
  if (c == '{') {
    if (!r.enter()) return false;
    r.bump();
    ok = read_object_body(r, out);
    r.leave();
    ok = r.end_object(ok);
  } else if (c == '[') {
    if (!r.enter()) return false;
    r.bump();
    ok = read_array_body(r, out);
    r.leave();
    ok = r.end_array(ok);
  } else {
    return r.invalid_type(M::type_text());
  }
  if (!ok) r.fix_position();
  return ok;
}

template <class R>
Value write_record(const R& rec) {
  using M = RecordMeta<R>;
  // Members made in place, in key order: no sort, no moves of members.
  Members members;
  members.reserve(M::size);
  for (std::uint16_t i : M::by_key) {
    Member& m = members.emplace_back();
    assign_text(m.key, M::fields[i].key);
    m.value = M::fields[i].write(rec);
  }
  return Value::sorted_object(std::move(members));
}

// The fused forms of read_record and write_record: the same walk, each
// member read straight into its place in the written object; a member that
// stays absent gets what the writer gives for a default record.
template <class R>
Members blank_members() {
  using M = RecordMeta<R>;
  Members members(M::size);
  for (std::size_t j = 0; j < M::size; ++j) assign_text(members[j].key, M::fields[M::by_key[j]].key);
  return members;
}

// The written values of absent members, from one default record made when
// the first is needed.
template <class R>
class AbsentMembers {
 public:
  void put(Members& members, std::size_t i) {
    using M = RecordMeta<R>;
    if (!blank_) blank_.emplace();
    members[M::key_pos[i]].value = M::fields[i].write(*blank_);
  }

 private:
  std::optional<R> blank_;
};

template <class R>
bool read_object_body_value(Reader& r, Members& members) {
  using M = RecordMeta<R>;
  SeenFields<R> seen{};
  if (!walk_object_members<R>(r, seen, [&](std::size_t i) {
        return M::fields[i].read_value(r, members[M::key_pos[i]].value);
      }))
    return false;
  AbsentMembers<R> absent;
  for (std::size_t i = 0; i < M::size; ++i)
    if (!field_seen(seen, i)) absent.put(members, i);
  return true;
}

template <class R>
bool read_array_body_value(Reader& r, Members& members) {
  using M = RecordMeta<R>;
  bool first = true;
  bool ended = false;
  AbsentMembers<R> absent;
  for (std::size_t i = 0; i < M::size; ++i) {
    if (!ended) {
      bool more = false;
      if (!r.next_element(first, more)) return false;
      ended = !more;
    }
    if (ended) {
      if (M::fields[i].presence == Presence::Defaulted) {
        absent.put(members, i);
        continue;
      }
      return r.fail(invalid_length_message(i, M::length_text()));
    }
    if (!M::fields[i].read_value(r, members[M::key_pos[i]].value)) return false;
  }
  return true;
}

template <class R>
bool read_record_value(Reader& r, Value& out) {
  using M = RecordMeta<R>;
  const int c = r.peek();
  if (c < 0) return r.syntax_error(msg::eof_value);
  if (c != '{' && c != '[') return r.invalid_type(M::type_text());
  if (!r.enter()) return false;
  r.bump();
  Members members = blank_members<R>();
  bool ok;
  if (c == '{') {
    ok = read_object_body_value<R>(r, members);
    r.leave();
    ok = r.end_object(ok);
  } else {
    ok = read_array_body_value<R>(r, members);
    r.leave();
    ok = r.end_array(ok);
  }
  if (!ok) {
    r.fix_position();
    return false;
  }
  out = Value::sorted_object(std::move(members));
  return true;
}

}  // namespace detail

template <Record R>
struct Codec<R> {
  static bool read(Reader& r, R& out) { return detail::read_record(r, out); }
  static Value write(const R& v) { return detail::write_record(v); }
  static bool read_value(Reader& r, Value& out) { return detail::read_record_value<R>(r, out); }
};

// The expecting text of a record in "invalid type" errors: "struct X".
template <Record R>
const std::string& type_text() {
  return detail::RecordMeta<R>::type_text();
}

// ---- Readers for field hooks -------------------------------------------------

// null (absent) or a JSON object ("a map"), as a Value.
bool read_optional_map(Reader& r, std::optional<Value>& out);

// ---- Whole-answer entry points ------------------------------------------------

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
template <class T>
std::expected<Value, Error> value_from_text(std::string_view text) {
  Reader r(text);
  Value out;
  if (!read_as_value<T>(r, out) || !r.finish()) return std::unexpected(r.error());
  return out;
}

// Any JSON answer as a Value (error bodies, dynamic answers).
std::expected<Value, Error> read_value(std::string_view body);

}  // namespace veltrane::json
