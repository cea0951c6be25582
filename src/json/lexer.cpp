/*
 * Reads JSON text through one cursor, p_, that moves from begin_ to end_ and turns bytes straight
 * into values, with no token list in between. A method that fails records the error and returns
 * false, and its callers pass that false up; the first error recorded is the one that stays, and
 * error() later turns its byte offset into a line and column. Strings come back as views, either
 * into the text itself or into scratch_ when escapes had to be decoded. read_value builds a tree,
 * holding unfinished arrays and objects above a mark on shared stacks, while skip_value checks a
 * value's form and keeps nothing. The element stack belongs to the thread and can be kept from one
 * reader to the next.
 */
#include "json/lexer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <system_error>

#include <pthread.h>

#include "json/static_tls.hpp"
#include "json/writer.hpp"

namespace veltrane::json {

namespace {

// One comparison covers both ends of the range: a character below '0' wraps round to a large
// unsigned value, as '/' gives 255.
inline bool is_digit(char c) noexcept { return static_cast<unsigned char>(c - '0') < 10; }


using detail::scan_string;

// The -1 for a bad digit has its sign bit set, so callers can OR several results together and test
// once for a negative number.
inline int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a float text that std::from_chars found out of range overflows
// (true) or underflows (false): the decimal exponent of its first significant
// digit decides.
bool overflows(const char* s, const char* e) noexcept {
  // No form is checked here, since the caller has already been through the number's grammar.
  // "123e400" gives 3 - 1 + 400 = 402, an overflow; "0.001e-400" gives -(2 + 1) - 400 = -403, an
  // underflow.
  if (s != e && *s == '-') ++s;
  long long digits_before_point = 0;  // significant digits in the integer part
  long long leading_fraction_zeros = 0;
  bool nonzero_int = false, nonzero_frac = false, in_frac = false;
  long long exponent = 0;
  for (; s != e; ++s) {
    const char c = *s;
    if (c == '.') {
      in_frac = true;
    } else if (c == 'e' || c == 'E') {
      ++s;
      bool neg = false;
      if (s != e && (*s == '+' || *s == '-')) neg = *s++ == '-';
      for (; s != e; ++s) {
        // The exponent stops growing at 10^8, so it stays below 10^9 however many digits follow,
        // and the arithmetic cannot overflow.
        if (exponent < 100000000) exponent = exponent * 10 + (*s - '0');
      }
      if (neg) exponent = -exponent;
      break;
    } else if (!in_frac) {
      // Leading zeros of the integer part do not count, but zeros after the first other digit do:
      // "00100" would count 3 digits.
      if (c != '0' || nonzero_int) {
        nonzero_int = true;
        ++digits_before_point;
      }
    } else if (!nonzero_int && !nonzero_frac) {
      if (c == '0')
        ++leading_fraction_zeros;
      else
        nonzero_frac = true;
    }
  }
  const long long magnitude =
      nonzero_int ? digits_before_point - 1 + exponent : -(leading_fraction_zeros + 1) + exponent;
  return magnitude >= 0;
}

}  // namespace

namespace {
// The thread's element stack, made in place in static thread-local storage
// on first use (json/static_tls.hpp): no memory is needed to have one. What
// it keeps is freed as the thread ends, by a thread-specific key with which
// it is listed once it holds storage.
struct StackSlot {
  // Raw bytes rather than an ElementStack, so the thread-local needs no constructor or destructor
  // call of its own; the object's lifetime is run by hand through t_stack_made.
  alignas(detail::ElementStack) unsigned char bytes[sizeof(detail::ElementStack)];
};
constinit VELTRANE_STATIC_TLS thread_local StackSlot t_stack{};
// t_stack_made says that an object lives in t_stack.bytes; t_stack_listed says that the thread's
// key slot is set, so end_stack will run for it. The second without the first does not occur.
constinit VELTRANE_STATIC_TLS thread_local bool t_stack_made = false;
constinit VELTRANE_STATIC_TLS thread_local bool t_stack_listed = false;

detail::ElementStack& slot_stack() noexcept {
  // Valid only while t_stack_made is true. std::launder is needed because the object was created
  // by placement new inside an array of bytes.
  return *std::launder(reinterpret_cast<detail::ElementStack*>(t_stack.bytes));
}

// As the thread ends (a key's destructor runs on the ending thread).
void end_stack(void*) noexcept {
  // The argument is ignored, as the stack is found through the thread-local state. Both flags are
  // cleared, so if another destructor on this thread reads JSON afterwards, element_stack() makes
  // a fresh stack and it can be listed again.
  if (!t_stack_made) return;
  std::destroy_at(&slot_stack());
  t_stack_made = false;
  t_stack_listed = false;
}

struct StackKey {
  pthread_key_t key{};
  bool made = false;
  // Creating a key can fail, for instance when the process has used up its keys; `made` keeps that
  // result so that an invalid key is not passed to pthread_setspecific.
  StackKey() noexcept { made = pthread_key_create(&key, &end_stack) == 0; }
};
const StackKey& stack_key() noexcept {
  // Made once, on the first call from whichever thread comes first; the language makes the others
  // wait. StackKey has no destructor that deletes the key, so threads that end late can still use
  // it.
  static const StackKey k;
  return k;
}
}  // namespace

namespace detail {
ElementStack& element_stack() noexcept {
  if (!t_stack_made) {
    ::new (static_cast<void*>(t_stack.bytes)) ElementStack();
    t_stack_made = true;
  }
  return slot_stack();
}

void release_element_stack(ElementStack& stack) noexcept {
  constexpr std::size_t kKeep = 64 * 1024;  // elements (1.5 MB)
  // Elements still on the stack are in use further out on this thread, so the storage must stay
  // where it is.
  if (!stack.empty()) return;
  if (stack.capacity() > kKeep) {
    // Swapping with an empty temporary hands the storage to the temporary, which frees it at once;
    // clearing alone would keep the capacity.
    ElementStack().swap(stack);
  } else if (stack.capacity() != 0 && !t_stack_listed) {
    // Kept for the next reader of this thread, and freed as it ends; where
    // it cannot be listed for that (no key, no memory for the key's slot),
    // nothing is kept.
    const StackKey& k = stack_key();
    // A key's destructor runs only for a slot that is not null, so the stack's address serves as
    // the mark, although end_stack does not read it. Setting the slot once per thread is enough,
    // because the address does not change.
    if (k.made && pthread_setspecific(k.key, &stack) == 0)
      t_stack_listed = true;
    else
      ElementStack().swap(stack);
  }
}

// Returns the first byte that is not white space, or `end` when there is none.
const char* skip_space_run(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i cr = _mm_set1_epi8('\r');
  // A full 16 bytes must remain before each load, so nothing past `end` is read; the shorter tail
  // goes through the byte loop below.
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i ws = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, space), _mm_cmpeq_epi8(x, lf)),
                                    _mm_or_si128(_mm_cmpeq_epi8(x, tab), _mm_cmpeq_epi8(x, cr)));
    // One bit per byte that is not white space. The cut to 16 bits matters, since the inversion
    // also sets the upper half, which stands for no byte. For two spaces, a line feed and then
    // '{', the lowest set bit is bit 3, and p + 3 is returned.
    const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(ws)) & 0xFFFFu;
    if (other != 0) return p + __builtin_ctz(other);
    p += 16;
  }
#endif
  while (p != end && is_space(static_cast<unsigned char>(*p))) ++p;
  return p;
}
}  // namespace detail

// Finds the entry for `type` or takes over one in rotation, the slot filled longest ago. A taken
// slot loses what it held, so a reference kept from an earlier call may come to describe another
// type.
Reader::Shape& Reader::shape_slot(const void* type) {
  for (std::uint32_t i = 0; i < kShapes; ++i) {
    if (shapes_[i].type == type) {
      last_shape_ = i;
      return shapes_[i];
    }
  }
  const std::uint32_t i = next_shape_++ % kShapes;
  Shape& s = shapes_[i];
  s.type = type;
  // All that was learned for the former type must go, or its steps would be applied to the new
  // one.
  s.walks = 0;
  s.ready = false;
  s.steps.clear();
  last_shape_ = i;
  return s;
}

// ---- Errors ---------------------------------------------------------------------

bool Reader::set_error(std::string message, std::size_t at, bool positioned) {
  // Later errors are mostly consequences of the first, met while the callers unwind, so they are
  // dropped. The result is false in either case, which lets callers write `return set_error(...)`.
  if (!has_error_) {
    has_error_ = true;
    message_ = std::move(message);
    error_at_ = at;
    positioned_ = positioned;
  }
  return false;
}

// The 0 is no real position: `positioned` is false, and fix_position() puts the cursor's offset
// there later.
bool Reader::fail(std::string message) { return set_error(std::move(message), 0, false); }

bool Reader::syntax_error(std::string_view message) {
  // For a byte that was looked at but not taken: the position counts that byte too, held to the
  // text's length at the end. In "[1x]" the cursor stands at offset 2 before 'x', so 3 is recorded
  // and the column is 3.
  const std::size_t len = static_cast<std::size_t>(end_ - begin_);
  return set_error(std::string(message), std::min(len, offset() + 1), true);
}

// For bytes already taken: the cursor is past the offending byte, so its offset needs no addition.
bool Reader::error_here(std::string_view message) {
  return set_error(std::string(message), offset(), true);
}

// Takes the cursor as it stands at this moment, so it has to run before the cursor moves on.
// Calling it again changes nothing.
void Reader::fix_position() noexcept {
  if (has_error_ && !positioned_) {
    positioned_ = true;
    error_at_ = offset();
  }
}

Error Reader::error() {
  fix_position();
  Error e;
  e.description = message_;
  std::size_t line = 1, line_start = 0;
  const std::size_t at = std::min(error_at_, static_cast<std::size_t>(end_ - begin_));
  for (std::size_t i = 0; i < at; ++i) {
    if (begin_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  e.line = line;
  e.column = at - line_start;
  return e;
}

std::string describe_number(const Number& n) {
  std::string s;
  switch (n.kind) {
    // parse_number_after_sign fills only the field that goes with `kind`, so each case must read
    // its own.
    case Kind::UInt:
      s = "integer `" + std::to_string(n.u) + "`";
      break;
    case Kind::Int:
      s = "integer `" + std::to_string(n.i) + "`";
      break;
    default:
      s = "floating point `";
      append_float_description(s, n.f);
      s += '`';
      break;
  }
  return s;
}

std::string describe_string(std::string_view v) {
  std::string s = "string \"";
  // The opening part takes 8 bytes and the closing quote one, so a text without escapes fits in
  // the reserved room.
  s.reserve(v.size() + 10);
  static constexpr char hex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < v.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    switch (c) {
      case '"': s += "\\\""; break;
      case '\\': s += "\\\\"; break;
      case '\t': s += "\\t"; break;
      case '\n': s += "\\n"; break;
      case '\r': s += "\\r"; break;
      case '\0': s += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          s += "\\u{";
          if (c >= 0x10) s += hex[c >> 4];
          s += hex[c & 0xF];
          s += '}';
        } else if (c == 0xC2 && i + 1 < v.size() &&
                   static_cast<unsigned char>(v[i + 1]) < 0xA0) {
          // C1 control characters (U+0080..U+009F) are escaped like the others.
          const unsigned cp = static_cast<unsigned char>(v[i + 1]);
          // In UTF-8 the bytes C2 85 stand for U+0085, so for this range the second byte is itself
          // the code point. It is used up here, hence the extra step of i.
          s += "\\u{";
          s += hex[cp >> 4];
          s += hex[cp & 0xF];
          s += '}';
          ++i;
        } else {
          s += static_cast<char>(c);
        }
    }
  }
  s += '"';
  return s;
}

// Reads the scalar that stands in the way, to quote it in the message and to put the position
// behind it. If that scalar is itself malformed, its own error is reported instead of the wrong
// type.
bool Reader::invalid_type(std::string_view expecting) {
  const int c = peek();
  std::string found;
  switch (c) {
    case 'n':
      bump();
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      bump();
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      bump();
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '-': {
      // parse_number_after_sign(false, ...) expects the minus to be behind the cursor, since it
      // steps back one byte to find the number's start.
      bump();
      Number n;
      if (!parse_number_after_sign(false, n)) return false;
      found = describe_number(n);
      break;
    }
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      Number n;
      if (!parse_number_after_sign(true, n)) return false;
      found = describe_number(n);
      break;
    }
    case '"': {
      bump();
      std::string_view s;
      if (!parse_str_body(s)) return false;
      found = describe_string(s);
      break;
    }
    // Arrays and objects are named without being read, so the position stays at the opening
    // bracket.
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      return syntax_error(msg::expected_value);
  }
  std::string m = "invalid type: ";
  m += found;
  m += ", expected ";
  m += expecting;
  return error_here(m);
}

bool Reader::invalid_value_string(std::string_view value, std::string_view expecting) {
  std::string m = "invalid value: ";
  m += describe_string(value);
  m += ", expected ";
  m += expecting;
  return error_here(m);
}

// ---- Tokens -------------------------------------------------------------------------

bool Reader::parse_ident_slow(std::string_view rest) {
  // The caller has taken the first letter, so `rest` is "ull" for null. The wrong byte is taken
  // before the report: "nulx" fails with the cursor behind 'x', at column 4.
  for (char expected : rest) {
    if (p_ == end_) return error_here(msg::eof_value);
    if (*p_++ != expected) return error_here(msg::expected_ident);
  }
  return true;
}

bool Reader::parse_colon_slow() {
  const int c = peek();
  if (c == ':') {
    bump();
    return true;
  }
  return syntax_error(c < 0 ? msg::eof_object : msg::expected_colon);
}

// The result says whether reading went well, not whether a null was there. `found` is set only to
// true, so the caller must start it as false; any other value is left for the caller to read.
bool Reader::take_null_slow(bool& found) {
  if (peek() == 'n') {
    bump();
    if (!parse_ident("ull")) return false;
    found = true;
  }
  return true;
}

// Moves to the next element and tells through `more` whether there is one. The closing ']' is seen
// but not taken, as end_array takes it. `first` must start as true for each array, since it
// decides whether a comma is due.
bool Reader::next_element_slow(bool& first, bool& more) {
  int c = peek();
  if (c < 0) return syntax_error(msg::eof_list);
  if (c == ']') {
    more = false;
    return true;
  }
  if (first) {
    first = false;
    more = true;
    return true;
  }
  if (c != ',') return syntax_error(msg::expected_list_comma_or_end);
  bump();
  c = peek();
  // Caught here so that "[1,]" is reported as a trailing comma; the element's reader would just
  // find no value.
  if (c == ']') return syntax_error(msg::trailing_comma);
  if (c < 0) return syntax_error(msg::eof_value);
  more = true;
  return true;
}

bool Reader::next_key_slow(bool& first, bool& more, std::string_view& key) {
  int c = peek();
  if (c == '}') {
    more = false;
    return true;
  }
  // A comma before the first key is not taken: "{," goes on with ',' as the key's first byte and
  // ends in key_must_be_a_string.
  if (c == ',' && !first) {
    bump();
    c = peek();
  } else if (c < 0) {
    return syntax_error(msg::eof_object);
  } else if (first) {
    first = false;
  } else {
    return syntax_error(msg::expected_object_comma_or_end);
  }
  if (c == '"') {
    bump();
    more = true;
    return parse_str_body(key);
  }
  // A '}' can get this far only after a comma, since one without a comma returned at the top.
  if (c == '}') return syntax_error(msg::trailing_comma);
  if (c < 0) return syntax_error(msg::eof_value);
  return syntax_error(msg::key_must_be_a_string);
}

bool Reader::end_array_slow(bool ok) {
  // The check runs also after a failed body, consuming what it accepts; only
  // a body that succeeded reports its error.
  int c = peek();
  // The bracket is taken even when the body failed, which moves the cursor and so the place that
  // fix_position may give to an error from fail().
  if (c == ']') {
    bump();
    return ok;
  }
  // Reached when the body stopped before the array did. After a reader that wants one element,
  // "[1,2]" gives trailing_characters and "[1,]" gives trailing_comma.
  if (c == ',') {
    bump();
    c = peek();
    if (!ok) return false;
    return syntax_error(c == ']' ? msg::trailing_comma : msg::trailing_characters);
  }
  if (!ok) return false;
  return syntax_error(c < 0 ? msg::eof_list : msg::trailing_characters);
}

bool Reader::end_object_slow(bool ok) {
  const int c = peek();
  if (c == '}') {
    bump();
    return ok;
  }
  if (!ok) return false;
  // Unlike in end_array, the comma is not taken and what follows it does not matter: any further
  // member is reported as a trailing comma.
  if (c == ',') return syntax_error(msg::trailing_comma);
  return syntax_error(c < 0 ? msg::eof_object : msg::trailing_characters);
}

// Expects the opening quote to be behind the cursor. The view points into the text when there are
// no escapes, and otherwise into scratch_, where it lasts until the next string with escapes is
// decoded.
bool Reader::parse_str_slow(std::string_view& out) {
  const char* start = p_;
  p_ = scan_string(p_, end_);
  if (p_ != end_ && *p_ == '"') {  // no escapes: the text in place
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }
  // Escapes: unescape into scratch_, used as a raw buffer that only grows
  // (its size is its usable room; `len` is the decoded length).
  std::size_t len = 0;
  // Returns where the next decoded byte goes, with room for `need` bytes. A resize may move the
  // buffer, so a pointer from an earlier call must not be kept. At least doubling the size keeps
  // the copying small over a long string.
  auto room = [this, &len](std::size_t need) {
    if (len + need > scratch_.size()) scratch_.resize(std::max(scratch_.size() * 2, len + need + 64));
    return scratch_.data() + len;
  };
  auto put = [&](std::uint32_t cp) {
    // Four bytes is the longest UTF-8 form, so one check serves every branch. U+00E9 takes the
    // second: C0 | 3 and 80 | 29 give C3 A9.
    char* w = room(4);
    if (cp < 0x80) {
      w[0] = static_cast<char>(cp);
      len += 1;
    } else if (cp < 0x800) {
      w[0] = static_cast<char>(0xC0 | (cp >> 6));
      w[1] = static_cast<char>(0x80 | (cp & 0x3F));
      len += 2;
    } else if (cp < 0x10000) {
      w[0] = static_cast<char>(0xE0 | (cp >> 12));
      w[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      w[2] = static_cast<char>(0x80 | (cp & 0x3F));
      len += 3;
    } else {
      w[0] = static_cast<char>(0xF0 | (cp >> 18));
      w[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      w[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      w[3] = static_cast<char>(0x80 | (cp & 0x3F));
      len += 4;
    }
  };
  auto hex4 = [this](std::uint32_t& v) {
    if (end_ - p_ < 4) {
      // Moved to the end so that the error is placed where the text stops, not at the start of the
      // cut escape.
      p_ = end_;
      return error_here(msg::eof_string);
    }
    const int a = hex_value(p_[0]), b = hex_value(p_[1]), c = hex_value(p_[2]), d = hex_value(p_[3]);
    p_ += 4;
    if ((a | b | c | d) < 0) return error_here(msg::invalid_escape);
    v = static_cast<std::uint32_t>(a << 12 | b << 8 | c << 4 | d);
    return true;
  };
  for (;;) {
    if (p_ == end_) return error_here(msg::eof_string);
    const char c = *p_;
    // On each turn the bytes from `start` to the cursor are plain text not yet copied. The first
    // turn thus also brings over what came before the first escape.
    const std::size_t run = static_cast<std::size_t>(p_ - start);
    if (run) {
      std::memcpy(room(run), start, run);
      len += run;
    }
    if (c == '"') {
      ++p_;
      out = std::string_view(scratch_.data(), len);
      return true;
    }
    // scan_string stops at a quote, a backslash, a control character or the end, so what is left
    // here is a raw control character. It is taken first so that the position counts it.
    if (c != '\\') {
      ++p_;
      return error_here(msg::control_character);
    }
    ++p_;
    if (p_ == end_) return error_here(msg::eof_string);
    const char e = *p_++;
    switch (e) {
      case '"': put('"'); break;
      case '\\': put('\\'); break;
      case '/': put('/'); break;
      case 'b': put('\b'); break;
      case 'f': put('\f'); break;
      case 'n': put('\n'); break;
      case 'r': put('\r'); break;
      case 't': put('\t'); break;
      case 'u': {
        std::uint32_t n = 0;
        if (!hex4(n)) return false;
        if (n >= 0xDC00 && n <= 0xDFFF) return error_here(msg::lone_leading_surrogate);
        if (n < 0xD800 || n > 0xDBFF) {
          put(n);
          break;
        }
        if (p_ == end_) return error_here(msg::eof_string);
        if (*p_++ != '\\') return error_here(msg::unexpected_end_of_hex_escape);
        if (p_ == end_) return error_here(msg::eof_string);
        if (*p_++ != 'u') return error_here(msg::unexpected_end_of_hex_escape);
        std::uint32_t n2 = 0;
        if (!hex4(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return error_here(msg::lone_leading_surrogate);
        put((((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
        break;
      }
      default:
        return error_here(msg::invalid_escape);
    }
    start = p_;
    p_ = scan_string(p_, end_);
  }
}

// With `positive` the cursor stands on the first digit, otherwise just behind the minus. Whole
// numbers come out as UInt or Int where they fit; a fraction, an exponent or too many digits makes
// a Float.
bool Reader::parse_number_after_sign(bool positive, Number& out) {
  // The position is kept in a local while digits are read (stores through
  // the reader could alias the text), and written back before any error.
  const char* const start = positive ? p_ : p_ - 1;
  const char* p = p_;
  const char* const end = end_;
  const auto fail_here = [&](std::string_view m) {
    p_ = p;
    return error_here(m);
  };
  const auto fail_syntax = [&](std::string_view m) {
    p_ = p;
    return syntax_error(m);
  };
  if (p == end) return fail_here(msg::eof_value);
  const char first = *p++;
  std::uint64_t sig = 0;
  bool is_float = false;
  bool exact = true;  // `sig` holds every significant digit (for the fast float path)
  int exp10 = 0;      // the decimal exponent that goes with `sig`
  if (first == '0') {
    if (p != end && is_digit(*p)) return fail_syntax(msg::invalid_number);
  } else if (first >= '1' && first <= '9') {
    sig = static_cast<std::uint64_t>(first - '0');
    // Up to 19 digits cannot overflow 64 bits.
    const char* fast_end = end - p > 18 ? p + 18 : end;
    while (p != fast_end && is_digit(*p)) sig = sig * 10 + static_cast<unsigned>(*p++ - '0');
    while (p != end && is_digit(*p)) {
      const unsigned d = static_cast<unsigned>(*p - '0');
      // Tests before multiplying, so `sig` cannot wrap. With sig at 1844674407370955161 a final 5
      // still fits, giving 2^64 - 1, while a 6 turns the number into a float. From then on `sig`
      // is incomplete, and from_chars reads the text again.
      if (sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        is_float = true;  // beyond 64 bits: read as a float
        exact = false;
        while (p != end && is_digit(*p)) ++p;
        break;
      }
      sig = sig * 10 + d;
      ++p;
    }
  } else {
    return fail_here(msg::invalid_number);
  }
  if (p != end && *p == '.') {
    is_float = true;
    ++p;
    const char* digits = p;
    // One pass: a digit is kept while the mantissa is below 10^17; after
    // the first one that is not, none is.
    if (exact) {
      while (p != end && is_digit(*p)) {
        // Below 10^17 one more digit keeps `sig` under 10^18, well within 64 bits, so no overflow
        // test is needed here.
        if (sig >= 100000000000000000ull) {
          exact = false;
          break;
        }
        sig = sig * 10 + static_cast<unsigned>(*p++ - '0');
        --exp10;
      }
    }
    while (p != end && is_digit(*p)) ++p;
    // At least one digit must follow the point: "1." at the end of the text is an unexpected end,
    // and "1.x" an invalid number.
    if (p == digits) return fail_syntax(p == end ? msg::eof_value : msg::invalid_number);
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    is_float = true;
    ++p;
    bool positive_exp = true;
    if (p != end && (*p == '+' || *p == '-')) positive_exp = *p++ == '+';
    if (p == end) return fail_here(msg::eof_value);
    const char e0 = *p++;
    if (!is_digit(e0)) return fail_here(msg::invalid_number);
    std::int32_t exp = e0 - '0';
    while (p != end && is_digit(*p)) {
      const int d = *p++ - '0';
      if (exp > (std::numeric_limits<std::int32_t>::max() - d) / 10) {
        // An exponent beyond 32 bits: infinite unless the mantissa is zero
        // or the exponent negative.
        while (p != end && is_digit(*p)) ++p;
        // Named at the number's last byte, as every other out-of-range number.
        bool zero = true;  // every mantissa digit is 0
        // Stops at the exponent, whose digits say nothing about whether the mantissa is zero.
        for (const char* q = start; q != p && *q != 'e' && *q != 'E'; ++q)
          if (*q >= '1' && *q <= '9') zero = false;
        if (!zero && positive_exp) return fail_here(msg::number_out_of_range);
        p_ = p;
        out.kind = Kind::Float;
        // Zero whatever the size of the exponent: "0e99999999999" and "1e-99999999999" both end
        // here, with the sign kept.
        out.f = positive ? 0.0 : -0.0;
        return true;
      }
      exp = exp * 10 + d;
    }
    if (exp > 400) exact = false;
    exp10 += positive_exp ? exp : -exp;
  }
  p_ = p;
  if (!is_float) {
    if (positive) {
      out.kind = Kind::UInt;
      out.u = sig;
      return true;
    }
    // -2^63 is the lowest value an Int holds. "-0" is left out because an integer would lose its
    // sign, so it becomes the float -0.0, as do numbers below -2^63 become floats.
    if (sig != 0 && sig <= (std::uint64_t{1} << 63)) {
      out.kind = Kind::Int;
      // Negated while unsigned, where wrapping is defined: 2^63 maps to the lowest signed value,
      // which a signed negation could not produce.
      out.i = static_cast<std::int64_t>(0 - sig);
      return true;
    }
    out.kind = Kind::Float;
    out.f = -static_cast<double>(sig);
    return true;
  }
  out.kind = Kind::Float;
  // Exact mantissa and power of ten both representable: one correctly
  // rounded operation gives the nearest double.
  if (exact && sig <= (std::uint64_t{1} << 53) && exp10 >= -22 && exp10 <= 22) {
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    double d = static_cast<double>(sig);
    // "12.5e3" has sig 125 and exp10 -1 + 3 = 2, so 125 * 100. "1.25" has exp10 -2 and is divided
    // by 100, because 0.01 has no exact double and multiplying by it would round twice.
    d = exp10 >= 0 ? d * kPow10[exp10] : d / kPow10[-exp10];
    out.f = positive ? d : -d;
    return true;
  }
  double d = 0;
  const auto res = std::from_chars(start, p, d, std::chars_format::general);
  // from_chars gives the same code for numbers too large and too small. "1e400" is an error, while
  // "1e-400" becomes a zero with the number's sign.
  if (res.ec == std::errc::result_out_of_range) {
    if (overflows(start, p)) return error_here(msg::number_out_of_range);
    d = positive ? 0.0 : -0.0;
  } else if (res.ec != std::errc()) {
    return error_here(msg::invalid_number);  // not reached: the grammar was checked
  }
  out.f = d;
  return true;
}

// ---- Values ---------------------------------------------------------------------------

bool Reader::read_str_slow(std::string_view& out, std::string_view expecting) {
  const int c = peek();
  if (c == '"') {
    bump();
    return parse_str_body(out);
  }
  if (c < 0) return syntax_error(msg::eof_value);
  return invalid_type(expecting);
}

bool Reader::read_string(std::string& out) {
  std::string_view s;
  if (!read_str(s)) return false;
  if (s.size() <= 15 && out.empty())
    assign_text(out, s);  // in the string's own buffer, no call
  else
    out = std::string(s.data(), s.size());  // one allocation, no aliasing checks
  return true;
}

bool Reader::read_bool(bool& out) {
  const int c = peek();
  if (c == 't') {
    bump();
    // Set before the rest of the word is checked, so `out` may have changed even when the call
    // fails.
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    bump();
    out = false;
    return parse_ident("alse");
  }
  if (c < 0) return syntax_error(msg::eof_value);
  return invalid_type("a boolean");
}

bool Reader::read_number(Number& out, std::string_view expecting) {
  const int c = peek();
  if (c == '-') {
    bump();
    return parse_number_after_sign(false, out);
  }
  if (c >= '0' && c <= '9') return parse_number_after_sign(true, out);
  if (c < 0) return syntax_error(msg::eof_value);
  return invalid_type(expecting);
}

template <class Int>
bool Reader::read_int(Int& out, std::string_view expecting) {
  // A whole number outside the type's range is an invalid value, such as 4294967296 for u32 or -1
  // for an unsigned type. One that was read as a float is an invalid type, which includes "-0" and
  // integers beyond 64 bits.
  Number n;
  if (!read_number(n, expecting)) return false;
  using L = std::numeric_limits<Int>;
  switch (n.kind) {
    case Kind::UInt:
      if (n.u <= static_cast<std::uint64_t>(L::max())) {
        out = static_cast<Int>(n.u);
        return true;
      }
      break;
    case Kind::Int:
      if constexpr (L::is_signed) {
        if (n.i >= static_cast<std::int64_t>(L::min())) {
          out = static_cast<Int>(n.i);
          return true;
        }
      }
      break;
    default:
      return error_here("invalid type: " + describe_number(n) + ", expected " +
                        std::string(expecting));
  }
  return error_here("invalid value: " + describe_number(n) + ", expected " +
                    std::string(expecting));
}

bool Reader::read_u32(std::uint32_t& out) { return read_int(out, "u32"); }
bool Reader::read_u64(std::uint64_t& out) { return read_int(out, "u64"); }
bool Reader::read_i32(std::int32_t& out) { return read_int(out, "i32"); }
bool Reader::read_i64(std::int64_t& out) { return read_int(out, "i64"); }

bool Reader::read_f64(double& out) {
  Number n;
  if (!read_number(n, "f64")) return false;
  switch (n.kind) {
    // Integers are accepted too; past 2^53 they may round, as 9007199254740993 becomes
    // 9007199254740992.
    case Kind::UInt: out = static_cast<double>(n.u); break;
    case Kind::Int: out = static_cast<double>(n.i); break;
    default: out = n.f; break;
  }
  return true;
}

bool Reader::read_value(Value& out) {
  if (with_arena(out, [&] { return value_impl(out); })) return true;
  // Pins down an error that has no position yet, while the cursor is still where reading stopped.
  fix_position();
  return false;
}


// Recursion here is bounded by the nesting allowance: at most 127 levels.
// Runs with an arena (read_value).
bool Reader::value_impl(Value& out) {
  // `out` is assigned only once a value has been read completely, so a failure leaves it as it
  // was.
  const int c = peek();
  switch (c) {
    case 'n':
      bump();
      if (!parse_ident("ull")) return false;
      detail::Build::set_null(out);
      return true;
    case 't':
      bump();
      if (!parse_ident("rue")) return false;
      detail::Build::set_bool(out, true);
      return true;
    case 'f':
      bump();
      if (!parse_ident("alse")) return false;
      detail::Build::set_bool(out, false);
      return true;
    case '"': {
      bump();
      std::string_view s;
      if (!parse_str_body(s)) return false;
      detail::Build::set_string(out, arena_, s);
      return true;
    }
    case '[': {
      if (!enter()) return false;
      bump();
      // Nested arrays share one stack. What lies above `mark` belongs to this array, and what lies
      // below to the arrays around it, which must stay untouched.
      const std::size_t mark = element_mark();
      bool first = true, ok = true;
      for (;;) {
        bool more = false;
        if (!next_element(first, more)) {
          ok = false;
          break;
        }
        if (!more) break;
        Value v;  // (the stack may move while `v` is read)
        if (!value_impl(v)) {
          ok = false;
          break;
        }
        push_element(std::move(v));
      }
      // Pairs with enter() on both ways out of the loop; without it, arrays side by side would use
      // up the nesting allowance.
      leave();
      if (!end_array(ok)) {
        drop_elements(mark);
        return false;
      }
      out = take_elements(mark);
      return true;
    }
    case '{': {
      if (!enter()) return false;
      bump();
      const std::size_t mark = members_.size();
      bool first = true, ok = true;
      for (;;) {
        bool more = false;
        std::string_view key;
        if (!next_key(first, more, key)) {
          ok = false;
          break;
        }
        if (!more) break;
        // The key may sit in the scratch buffer, which the value reuses.
        const std::string_view held(arena_->copy(key), key.size());
        Value v;
        if (!parse_colon() || !value_impl(v)) {
          ok = false;
          break;
        }
        members_.push_back(Member{held, std::move(v)});
      }
      leave();
      if (!end_object(ok)) {
        // Takes off this object's members only, so that those of an enclosing object remain.
        members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(mark), members_.end());
        return false;
      }
      // Sorted by key bytes; of a repeated key the later value stays
      // (a stable sort keeps the order in which they came).
      const auto first_member = members_.begin() + static_cast<std::ptrdiff_t>(mark);
      std::stable_sort(first_member, members_.end(),
                       [](const Member& a, const Member& b) { return a.key < b.key; });
      std::size_t n = 0;
      const std::size_t count = members_.size() - mark;
      // Room for `count` entries, although repeated keys may leave fewer: `n` counts those really
      // placed, and an empty object allocates nothing here.
      auto* keys = count != 0 ? arena_->allocate_array<std::string_view>(count) : nullptr;
      Value* values = count != 0 ? detail::Build::object_values(arena_, keys, count) : nullptr;
      for (std::size_t i = mark; i < members_.size(); ++i) {
        Member& m = members_[i];
        // Sorting has put equal keys side by side, so comparing with the last one kept is enough.
        // For b:1, a:2, b:3 the order is a:2, b:1, b:3; the third destroys the 1, puts 3 in its
        // slot, and n ends at 2.
        if (n != 0 && keys[n - 1] == m.key) {
          values[n - 1].~Value();
          detail::Build::place(&values[n - 1], m.value, arena_);
          continue;
        }
        ::new (&keys[n]) std::string_view(m.key);
        detail::Build::place(&values[n], m.value, arena_);
        ++n;
      }
      members_.erase(first_member, members_.end());
      out = detail::Build::object_node(values, n, arena_, true);
      return true;
    }
    default:
      break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    Number n;
    if (c == '-') bump();
    if (!parse_number_after_sign(c != '-', n)) return false;
    switch (n.kind) {
      case Kind::UInt: detail::Build::set_uint(out, n.u); break;
      case Kind::Int: detail::Build::set_int(out, n.i); break;
      default: detail::Build::set_float(out, n.f); break;
    }
    return true;
  }
  if (c < 0) return syntax_error(msg::eof_value);
  return syntax_error(msg::expected_value);
}

bool Reader::read_map(Value& out) {
  const int c = peek();
  if (c == '{') return read_value(out);
  if (c < 0) return syntax_error(msg::eof_value);
  return invalid_type("a map");
}

// ---- Skipping ------------------------------------------------------------------------------

// Past the closing quote of a string whose opening quote is behind us,
// checking its escapes but keeping nothing.
bool Reader::skip_string_rest() {
  for (;;) {
    p_ = scan_string(p_, end_);
    if (p_ == end_) return error_here(msg::eof_string);
    const char s = *p_;
    if (s == '"') {
      ++p_;
      return true;
    }
    if (s != '\\') return error_here(msg::control_character);
    ++p_;
    if (p_ == end_) return error_here(msg::eof_string);
    const char e = *p_++;
    switch (e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u':
        if (end_ - p_ < 4) {
          p_ = end_;
          return error_here(msg::eof_string);
        }
        // Stepped over first, so that a bad digit is reported behind the whole group. Just the
        // four digits are checked, not the pairing of surrogates, as no character is built.
        p_ += 4;
        if ((hex_value(p_[-4]) | hex_value(p_[-3]) | hex_value(p_[-2]) | hex_value(p_[-1])) < 0)
          return error_here(msg::invalid_escape);
        break;
      default:
        return error_here(msg::invalid_escape);
    }
  }
}

bool Reader::skip_value(bool eof_in_number) {
  // Open brackets live on stack_, so any depth is walked without recursion.
  stack_.clear();
  // The bracket of the container whose value is being read, 0 at the top level; the containers
  // around it wait on stack_. `frame` is the bracket being dealt with after a value or an opening.
  char enclosing = 0;
  for (;;) {
    int c = peek();
    if (c < 0) return syntax_error(msg::eof_value);
    char frame = 0;
    switch (c) {
      case 'n':
        bump();
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        bump();
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        bump();
        if (!parse_ident("alse")) return false;
        break;
      case '"':
        bump();
        if (!skip_string_rest()) return false;
        break;
      case '[':
      case '{':
        if (enclosing) stack_.push_back(enclosing);
        enclosing = 0;
        bump();
        frame = static_cast<char>(c);
        break;
      default: {
        if (c != '-' && !(c >= '0' && c <= '9')) return syntax_error(msg::expected_value);
        if (c == '-') bump();
        // The number's form only: no value, so no "number out of range".
        if (p_ == end_ && eof_in_number) return error_here(msg::eof_value);
        // The '\0' stands in for the end of the text; it is no digit, so it falls through to
        // invalid_number.
        const char d0 = p_ == end_ ? '\0' : *p_++;
        if (d0 == '0') {
          if (p_ != end_ && is_digit(*p_)) return syntax_error(msg::invalid_number);
        } else if (d0 >= '1' && d0 <= '9') {
          while (p_ != end_ && is_digit(*p_)) ++p_;
        } else {
          return error_here(msg::invalid_number);
        }
        if (p_ != end_ && *p_ == '.') {
          ++p_;
          const char* digits = p_;
          while (p_ != end_ && is_digit(*p_)) ++p_;
          if (p_ == digits)
            return syntax_error(p_ == end_ && eof_in_number ? msg::eof_value : msg::invalid_number);
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
          ++p_;
          if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
          if (p_ == end_ && eof_in_number) return error_here(msg::eof_value);
          const char e0 = p_ == end_ ? '\0' : *p_++;
          if (!is_digit(e0)) return error_here(msg::invalid_number);
          while (p_ != end_ && is_digit(*p_)) ++p_;
        }
        break;
      }
    }

    bool accept_comma;
    if (frame) {
      // Right after an opening bracket a comma is not due, but the closing bracket is allowed, as
      // in "[]".
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!stack_.empty()) {
      frame = stack_.back();
      stack_.pop_back();
      accept_comma = true;
    } else {
      // A scalar outside any container is the whole value.
      return true;
    }

    // Goes round once for each container that closes here. In "[[1]]" the first ']' ends the inner
    // array and brings back the outer one, and the second finds stack_ empty and ends the skip.
    for (;;) {
      c = peek();
      // Nothing checks for a closing bracket after the comma, so "[1,]" fails in the next turn
      // with expected_value, and an object fails on its missing key.
      if (c == ',' && accept_comma) {
        bump();
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        bump();
        if (stack_.empty()) return true;
        frame = stack_.back();
        stack_.pop_back();
        accept_comma = true;
        continue;
      }
      if (c < 0) return syntax_error(frame == '[' ? msg::eof_list : msg::eof_object);
      // This also catches a bracket of the wrong kind, as in "[1}".
      if (accept_comma)
        return syntax_error(frame == '[' ? msg::expected_list_comma_or_end
                                         : msg::expected_object_comma_or_end);
      break;
    }

    // In an object the key and its colon are taken here, so the top of the outer loop meets a
    // value for both kinds of container.
    if (frame == '{') {
      c = peek();
      if (c == '"') {
        bump();
      } else {
        return syntax_error(c < 0 ? msg::eof_object : msg::key_must_be_a_string);
      }
      if (!skip_string_rest()) return false;  // the key
      c = peek();
      if (c == ':') {
        bump();
      } else {
        return syntax_error(c < 0 ? msg::eof_object : msg::expected_colon);
      }
    }
    enclosing = frame;
  }
}

}  // namespace veltrane::json
