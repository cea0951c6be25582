// The reading state over one JSON text, and its tokens: whitespace, strings
// (unescaped in place when they hold no escape), numbers with their kind,
// literals, the steps through arrays and objects, whole values skipped
// without recursion, and the first error with its position.
//
// Reader functions return false on failure and keep the first error in the
// Reader; the entry points (json/read.hpp) hand it out as a json::Error. Its
// text ends in " at line L column C"; where each kind of error points is
// said at the function that raises it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/error.hpp"
#include "json/mapped.hpp"
#include "json/value.hpp"

namespace veltrane::json {

// The reader's fixed syntax messages, for field hooks that raise the same ones.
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
// The thread's stack of array elements being read (Reader), and the end of
// a reader's use of it: a stack left empty that grew large is given back.
using ElementStack = std::vector<ValueBits, MappedAllocator<ValueBits>>;
ElementStack& element_stack() noexcept;
void release_element_stack(ElementStack& stack) noexcept;

#if defined(__SSE2__)
// The bytes of `x` that end the plain run of a string: '"', '\\' and
// control characters.
inline __m128i string_stops(__m128i x) noexcept {
  const __m128i ctrl = _mm_set1_epi8(0x1F);
  return _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
      _mm_cmpeq_epi8(_mm_max_epu8(x, ctrl), ctrl));
}
// All ones in the low `n` (0 to 16) bytes, zero above.
inline __m128i low_bytes(std::size_t n) noexcept {
  alignas(16) static constexpr unsigned char kOnes[32] = {
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kOnes + 16 - n));
}
#endif

// First byte at or after `p` that is '"', '\\' or a control character.
inline const char* scan_string(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int mask = _mm_movemask_epi8(string_stops(x));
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

// Whether the `n` bytes at `p` (all before `end`) equal those at `q`, which
// has 16 readable bytes from its start even when `n` is smaller.
[[gnu::always_inline]] inline bool same_bytes(const char* p, const char* q, std::size_t n, const char* end) noexcept {
#if defined(__SSE2__)
  const auto differ = [](const char* a, const char* b) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))) ^ 0xFFFFu;
  };
  if (n <= 16) {
    if (end - p >= 16) return (differ(p, q) & (0xFFFFu >> (16 - n))) == 0;
  } else {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16)
      if (differ(p + i, q + i) != 0) return false;
    return i == n || differ(p + n - 16, q + n - 16) == 0;  // the tail, overlapping
  }
#else
  (void)end;
#endif
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}

inline bool is_space(unsigned char c) noexcept {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// First byte at or after `p` that is not JSON whitespace. Indented answers
// put a newline and up to a few dozen spaces before most keys and values,
// and a space after each colon: both are stepped over inline, the newline's
// spaces with one 16-byte compare. (Other runs: out of line.)
const char* skip_space_run(const char* p, const char* end) noexcept;
[[gnu::always_inline]] inline const char* skip_space(const char* p, const char* end) noexcept {
  if (p == end) return p;
  const unsigned char c = static_cast<unsigned char>(*p);
  if (c > ' ') return p;
#if defined(__SSE2__)
  if (c == '\n' && end - p >= 18) {  // (room for the compare and the byte after it)
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const unsigned other =
        ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(' '))));
    const char* q = p + 1 + __builtin_ctz(other);  // other has bit 16 set
    if (static_cast<unsigned char>(*q) > ' ') return q;
  } else
#endif
  if (c == ' ' && end - p >= 2 && static_cast<unsigned char>(p[1]) > ' ') {
    return p + 1;
  }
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
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()),
        elements_(detail::element_stack()) {}
  ~Reader() { detail::release_element_stack(elements_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // ---- Position -----------------------------------------------------------
  std::size_t offset() const noexcept { return static_cast<std::size_t>(p_ - begin_); }
  std::string_view text() const noexcept { return {begin_, static_cast<std::size_t>(end_ - begin_)}; }

  // Skips whitespace (space, tab, LF, CR) and returns the next byte, not
  // consumed, or -1 at the end of the text.
  int peek() noexcept {
    if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ') return static_cast<unsigned char>(*p_);
    p_ = skip_run(p_);
    return p_ != end_ ? static_cast<unsigned char>(*p_) : -1;
  }
  // Consumes one byte (the one peek returned).
  void bump() noexcept { ++p_; }

  // ---- Values: each skips whitespace first; false = failed, error kept ----
  // A JSON string, unescaped: in place when it has no escapes, else in the
  // scratch buffer; valid until the next read. Another token fails with
  // "invalid type: <found>, expected <expecting>".
  [[gnu::always_inline]] bool read_str(std::string_view& out, std::string_view expecting = "a string") {
    p_ = skip(p_);
    if (p_ != end_ && *p_ == '"') {
      ++p_;
      return parse_str_body(out);
    }
    return read_str_slow(out, expecting);
  }
#if defined(__SSE2__)
  // A string token of at most 15 bytes without escapes, read whole from one
  // 16-byte load: true, with its bytes at the low end of `bytes` (the rest
  // zero) and its length in `n`, and consumed. False: consumed nothing (any
  // other token, a longer string, or too near the end of the text); read_str
  // then reads it.
  [[gnu::always_inline]] bool take_short_str(__m128i& bytes, std::size_t& n) noexcept {
    const char* p = skip(p_);
    if (end_ - p < 17 || *p != '"') return false;
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(detail::string_stops(x)));
    if (hits == 0) return false;
    n = static_cast<std::size_t>(__builtin_ctz(hits));
    if (p[1 + n] != '"') return false;
    bytes = _mm_and_si128(x, detail::low_bytes(n));
    p_ = p + n + 2;
    return true;
  }
#endif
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
  // a repeated key keeps the later value. Built into the reader's arena, or
  // into a build scope opened for it (json/arena.hpp).
  bool read_value(Value& out);
  // A JSON object as a Value; another token: "invalid type: <found>, expected a map".
  bool read_map(Value& out);
  // Passes over one JSON value of any kind and depth, checking its syntax;
  // no nesting levels, no recursion, nothing stored. A number that the end
  // of the text cuts off where a digit is due fails with "invalid number",
  // or with "EOF while parsing a value" when `eof_in_number` is set.
  bool skip_value(bool eof_in_number = false);
  // If the next token is null, consumes it and sets `found`; a misspelt null
  // fails ("expected ident", or "EOF while parsing a value").
  [[gnu::always_inline]] bool take_null(bool& found) {
    p_ = skip(p_);
    if (p_ != end_ && *p_ != 'n') return true;
    return take_null_slow(found);
  }

  // ---- Building blocks for field hooks that read structures of their own ---
  // The letters of a literal after its first byte (e.g. "ull"): "expected
  // ident" on a wrong letter, "EOF while parsing a value" at the end.
  bool parse_ident(std::string_view rest) {
    const std::size_t n = rest.size();
    if (n <= 4 && end_ - p_ >= 4) {  // "ull", "rue", "alse": one word compared
      std::uint32_t w, want = 0;
      __builtin_memcpy(&w, p_, 4);
      for (std::size_t i = 0; i < n; ++i) want |= std::uint32_t{static_cast<unsigned char>(rest[i])} << (8 * i);
      const std::uint32_t mask = n == 4 ? ~std::uint32_t{0} : (std::uint32_t{1} << (8 * n)) - 1;
      if ((w & mask) == want) {
        p_ += n;
        return true;
      }
    }
    return parse_ident_slow(rest);
  }
  // Whitespace, then ":" ("expected `:`", "EOF while parsing an object").
  [[gnu::always_inline]] bool parse_colon() {
    p_ = skip(p_);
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
  [[gnu::always_inline]] bool next_element(bool& first, bool& more) {
    p_ = skip(p_);
    if (p_ != end_) {
      if (*p_ == ',' && !first) {
        const char* q = skip(p_ + 1);
        if (q != end_ && *q != ']') {
          p_ = q;
          more = true;
          return true;
        }
      } else if (*p_ == ']') {
        more = false;
        return true;
      } else if (first) {
        first = false;
        more = true;
        return true;
      }
    }
    return next_element_slow(first, more);
  }
  // Object step before a member: at "}" (left in place) sets `more` false;
  // otherwise consumes the key's quote and unescapes the key into `key`.
  bool next_key(bool& first, bool& more, std::string_view& key) {
    p_ = skip(p_);
    if (p_ != end_) {
      const char* q = nullptr;
      if (*p_ == ',' && !first) {
        q = skip(p_ + 1);
      } else if (*p_ == '"' && first) {
        first = false;
        q = p_;
      } else if (*p_ == '}') {
        more = false;
        return true;
      }
      if (q != nullptr && q != end_ && *q == '"') {
        p_ = q + 1;
        more = true;
        return parse_str_body(key);
      }
    }
    return next_key_slow(first, more, key);
  }
  // The same step for the first key of an object, and for a key after a
  // member (`first` known).
  [[gnu::always_inline]] bool first_key(bool& more, std::string_view& key) {
    p_ = skip(p_);
    if (p_ != end_ && *p_ == '"') {
      ++p_;
      more = true;
      return parse_str_body(key);
    }
    bool first = true;
    return next_key_slow(first, more, key);
  }
  [[gnu::always_inline]] bool later_key(bool& more, std::string_view& key) {
    p_ = skip(p_);
    if (p_ != end_ && *p_ == ',') {
      const char* q = skip(p_ + 1);
      if (q != end_ && *q == '"') {
        p_ = q + 1;
        more = true;
        return parse_str_body(key);
      }
    } else if (p_ != end_ && *p_ == '}') {
      more = false;
      return true;
    }
    bool first = false;
    return next_key_slow(first, more, key);
  }
  // When the next key is exactly the quoted text `quoted` (`"key"`, no
  // escapes), consumes it with what comes before it (whitespace, and the
  // comma unless `first`) and returns true; otherwise consumes nothing. It
  // then stands where next_key would leave it. `quoted` has 16 readable
  // bytes from its start (record tables are padded).
  [[gnu::always_inline]] bool take_key(bool first, const char* quoted, std::size_t len) noexcept {
    const char* p = skip(p_);
    if (!first) {
      if (p == end_ || *p != ',') return false;
      p = skip(p + 1);
    }
    if (static_cast<std::size_t>(end_ - p) < len || !detail::same_bytes(p, quoted, len, end_)) return false;
    p_ = p + len;
    return true;
  }
  // Closing checks of an array / object that was entered. When `ok` is false
  // the body already failed: the check still consumes what it accepts, its
  // own error is dropped, and false is returned.
  [[gnu::always_inline]] bool end_array(bool ok) {
    p_ = skip(p_);
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return ok;
    }
    return end_array_slow(ok);
  }
  [[gnu::always_inline]] bool end_object(bool ok) {
    p_ = skip(p_);
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return ok;
    }
    return end_object_slow(ok);
  }

  // ---- Shapes of records -------------------------------------------------
  // The records of a list usually repeat the same bytes between their
  // values: whitespace, commas, keys and colons. A record walk remembers
  // them from one record (json/record.hpp) and compares each whole for the
  // next ones; the first difference sends it back to the step by step walk
  // from there. Spans point into this reader's text.
  struct Shape {
    struct Step {
      const char* bytes;  // from the end of the previous value (or the
      std::uint32_t len;  // opening brace) to the start of this value
      std::int32_t field;  // the field it reads, or -1: a member skipped
    };
    const void* type = nullptr;  // the record type it is the shape of
    std::uint32_t walks = 0;     // records of the type walked so far
    bool ready = false;
    std::vector<Step> steps;
    const char* tail = nullptr;  // to the closing brace, the brace included
    std::uint32_t tail_len = 0;
  };
  // The shape slot of a record type (`type` names it): empty when the type
  // has none yet. A few types are kept (a list of records nests a few other
  // record types), the oldest making room for a new one.
  // Null when shapes are off. (The walk records a shape from the second
  // record of a type: an answer of one record needs none.)
  Shape* shape(const void* type) {
    if (!use_shapes_) return nullptr;
    Shape& last = shapes_[last_shape_];
    Shape& s = last.type == type ? last : shape_slot(type);
    ++s.walks;
    return &s;
  }
  // Whether record walks use shapes (on unless turned off; the tests read
  // both ways and compare).
  void use_shapes(bool on) noexcept { use_shapes_ = on; }
  // Consumes the `n` bytes at `bytes` if the text continues with them.
  [[gnu::always_inline]] bool take_bytes(const char* bytes, std::size_t n) noexcept {
    if (static_cast<std::size_t>(end_ - p_) < n) return false;
    // (same_bytes reads 16 bytes of both for a shorter span.)
    if (n > 16 || end_ - bytes >= 16) {
      if (!detail::same_bytes(p_, bytes, n, end_)) return false;
    } else {
      for (std::size_t i = 0; i < n; ++i)
        if (p_[i] != bytes[i]) return false;
    }
    p_ += n;
    return true;
  }
  const char* position() const noexcept { return p_; }
  void set_position(const char* p) noexcept { p_ = p; }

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

  // ---- Building values (the one-pass readers) --------------------------------
  // The arena values read are built into: the open build scope's, set by
  // the entry point that opened it; null outside one.
  Arena* arena() const noexcept { return arena_; }
  void set_arena(Arena* a) noexcept { arena_ = a; }
  // Runs `read()`, which fills `out`, with an arena: the reader's, or that
  // of a build scope opened for this call, whose result then leaves it.
  template <class F>
  bool with_arena(Value& out, F&& read) {
    if (arena_ != nullptr) return read();
    BuildScope scope(static_cast<std::size_t>(end_ - p_) * 2);
    arena_ = BuildScope::current();
    const bool ok = read();
    arena_ = nullptr;
    if (ok) out = detail::Build::leave(scope, std::move(out));
    return ok;
  }
  // `out` made the string `s`, in the reader's arena.
  void make_string(Value& out, std::string_view s) {
    if (arena_ != nullptr)
      detail::Build::set_string(out, arena_, s);
    else
      out.set_string(s);
  }
  // The elements of arrays being read wait on a stack until their array
  // closes: mark() before the first, push() each, then array() makes them
  // one array value (or drop() lets them go when the array fails).
  std::size_t element_mark() const noexcept { return elements_.size(); }
  void push_element(Value&& v) { detail::Build::to_bits(v, arena_, elements_.emplace_back()); }
  void drop_elements(std::size_t mark) { elements_.resize(mark); }
  Value take_elements(std::size_t mark) {
    Value a = detail::Build::array_of_bits(elements_.data() + mark, elements_.size() - mark, arena_);
    elements_.resize(mark);
    return a;
  }
  // The error with its line and column (position fixed first).
  Error error();

  // After the whole value: only whitespace may follow ("trailing characters").
  bool finish() {
    if (peek() >= 0) return syntax_error(msg::trailing_characters);
    return true;
  }

 private:
  // The first byte at or after `p` that is not whitespace.
  [[gnu::always_inline]] const char* skip(const char* p) noexcept { return detail::skip_space(p, end_); }
  const char* skip_run(const char* p) noexcept { return detail::skip_space_run(p, end_); }

  // A number from its first digit (after the '-' when `positive` is false).
  bool parse_number_after_sign(bool positive, Number& out);
  bool skip_string_rest();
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
  bool set_error(std::string message, std::size_t at, bool positioned);
  bool read_str_slow(std::string_view& out, std::string_view expecting);
  bool parse_ident_slow(std::string_view rest);
  bool take_null_slow(bool& found);
  bool parse_colon_slow();
  bool next_element_slow(bool& first, bool& more);
  bool next_key_slow(bool& first, bool& more, std::string_view& key);
  bool end_array_slow(bool ok);
  bool end_object_slow(bool ok);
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
  Arena* arena_ = nullptr;
  // The elements of the arrays being read, settled in the arena (plain
  // bytes: the arena holds what they hold). One stack per thread, kept from
  // one reading to the next (readers on a thread nest, and so do arrays).
  detail::ElementStack& elements_;
  std::vector<Member> members_;  // of the free-form objects being read
  static constexpr std::size_t kShapes = 8;
  std::array<Shape, kShapes> shapes_;
  std::uint32_t next_shape_ = 0;  // the slot a new type takes
  std::uint32_t last_shape_ = 0;  // the slot found last
  bool use_shapes_ = true;
  Shape& shape_slot(const void* type);

  bool has_error_ = false;
  bool positioned_ = false;
  std::size_t error_at_ = 0;
  std::string message_;
};

// The <found> part of "invalid type: <found>, expected <expecting>", for
// field hooks that compose such a message themselves.
std::string describe_number(const Number& n);  // "integer `5`", "floating point `0.5`"
std::string describe_string(std::string_view s);  // "string \"...\"" with escapes

}  // namespace veltrane::json
