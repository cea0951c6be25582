#include "json/decimal.hpp"

#include <cstring>

namespace veltrane::json {

namespace {

using u128 = unsigned __int128;
constexpr u128 kLimit = static_cast<u128>(1) << 96;  // mantissas stay below

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

struct Parts {
  u128 mantissa = 0;
  unsigned scale = 0;
  bool negative = false;
};

// Plain notation: [+-] digits with at most one '.', '_' allowed after a digit.
// Fraction digits past what fits (28 of them, or the 96-bit mantissa) are
// rounded away half up; an integer part that does not fit fails.
bool parse_plain(std::string_view s, Parts& out) noexcept {
  std::size_t i = 0;
  const std::size_t n = s.size();
  if (n == 0) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  bool point = false, has_digit = false;
  u128 m = 0;
  unsigned scale = 0;
  for (; i < n; ++i) {
    const char c = s[i];
    if (is_digit(c)) {
      const unsigned d = static_cast<unsigned>(c - '0');
      const u128 next = m * 10 + d;
      if ((point && scale >= Decimal::kMaxScale) || next >= kLimit) {
        if (!point) return false;  // the integer part is too large
        // Digits from here on are dropped; the first decides the rounding.
        // What follows must still be digits (or '_').
        for (std::size_t j = i + 1; j < n; ++j)
          if (!is_digit(s[j]) && s[j] != '_') return false;
        if (d >= 5) {
          ++m;
          if (m >= kLimit) {
            if (scale == 0) return false;
            m = (m + 4) / 10;
            --scale;
          }
        }
        has_digit = true;
        break;
      }
      m = next;
      has_digit = true;
      if (point) ++scale;
    } else if (c == '.' && !point) {
      point = true;
    } else if (c == '_' && has_digit) {
      continue;
    } else {
      return false;
    }
  }
  if (!has_digit) return false;
  out.mantissa = m;
  out.scale = scale;
  out.negative = neg && m != 0;  // no negative zero
  return true;
}

// An unsigned 32-bit number as text: an optional '+', then digits.
bool parse_u32(std::string_view s, unsigned& out) noexcept {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 0xFFFFFFFFu) return false;
  }
  out = static_cast<unsigned>(v);
  return true;
}

// Scientific notation: a plain mantissa, 'e' or 'E', an exponent.
bool parse_scientific(std::string_view s, Parts& out) noexcept {
  const std::size_t e = s.find_first_of("eE");
  if (e == std::string_view::npos) return false;
  Parts p;
  if (!parse_plain(s.substr(0, e), p)) return false;
  std::string_view exp = s.substr(e + 1);
  unsigned n = 0;
  if (!exp.empty() && exp[0] == '-') {
    if (!parse_u32(exp.substr(1), n)) return false;
    if (n > Decimal::kMaxScale || p.scale + n > Decimal::kMaxScale) return false;
    p.scale += n;
  } else {
    if (!parse_u32(exp, n)) return false;
    if (n <= p.scale) {
      p.scale -= n;
    } else {
      if (n > Decimal::kMaxScale) return false;
      // Multiplying by 10^n and dropping the n >= scale zero fraction digits
      // leaves mantissa * 10^(n - scale) at scale 0.
      u128 pow = 1;
      for (unsigned k = 0; k < n - p.scale; ++k) pow *= 10;
      if (p.mantissa != 0 && p.mantissa > (kLimit - 1) / pow) return false;
      p.mantissa *= pow;
      p.scale = 0;
    }
  }
  out = p;
  return true;
}

// The form prices and sizes come in, "-"? digits ("." digits)? with at most
// 19 characters after the sign: the digits fit in 64 bits and the scale
// limit is out of reach, so no rounding and no 128-bit arithmetic. False for
// anything else, which the general readers then decide on.
inline bool parse_short(std::string_view s, Parts& out) noexcept {
  const char* p = s.data();
  const char* const end = p + s.size();
  bool neg = false;
  if (p != end && *p == '-') {
    neg = true;
    ++p;
  }
  if (end - p > 19) return false;
  const char* const start = p;
  std::uint64_t m = 0;
  while (p != end && is_digit(*p)) m = m * 10 + static_cast<unsigned>(*p++ - '0');
  std::size_t digits = static_cast<std::size_t>(p - start);
  unsigned scale = 0;
  if (p != end) {
    if (*p != '.') return false;
    const char* const fraction = ++p;
    while (p != end && is_digit(*p)) m = m * 10 + static_cast<unsigned>(*p++ - '0');
    if (p != end) return false;
    scale = static_cast<unsigned>(p - fraction);
    digits += scale;
  }
  if (digits == 0) return false;
  out.mantissa = m;
  out.scale = scale;
  out.negative = neg && m != 0;  // no negative zero
  return true;
}

// Two decimal digits per entry, "00" to "99".
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the digits of `v` backwards, ending just before `end`; returns the
// first. At least one digit.
inline char* put_digits(std::uint64_t v, char* end) noexcept {
  while (v >= 100) {
    const auto pair = static_cast<unsigned>(v % 100);
    v /= 100;
    end -= 2;
    std::memcpy(end, kDigitPairs + 2 * pair, 2);
  }
  if (v >= 10) {
    end -= 2;
    std::memcpy(end, kDigitPairs + 2 * v, 2);
  } else {
    *--end = static_cast<char>('0' + v);
  }
  return end;
}

}  // namespace

std::optional<Decimal> Decimal::parse(std::string_view text) noexcept {
  Parts p;
  if (!parse_short(text, p) && !parse_plain(text, p) && !parse_scientific(text, p))
    return std::nullopt;
  Decimal d;
  d.mantissa_ = p.mantissa;
  d.scale_ = static_cast<std::uint8_t>(p.scale);
  d.negative_ = p.negative;
  return d;
}

bool Decimal::prints_as_itself_long(std::string_view text) noexcept {
  const char* p = text.data();
  const char* const end = p + text.size();
  const bool neg = p != end && *p == '-';
  p += neg;
  if (p == end || end - p > 19) return false;
  const char* const first = p;
  if (*p == '0') {
    ++p;  // a lone zero before the point: "007" prints as "7"
  } else {
    while (p != end && is_digit(*p)) ++p;
    if (p == first) return false;
  }
  if (p != end) {
    if (*p != '.' || ++p == end) return false;  // "5." prints as "5"
    while (p != end && is_digit(*p)) ++p;
    if (p != end) return false;
  }
  if (!neg) return true;
  // "-0.0" prints as "0.0": a sign needs a digit other than zero.
  for (const char* q = first; q != end; ++q)
    if (*q != '0' && *q != '.') return true;
  return false;
}

std::size_t Decimal::write(char* out) const noexcept {
  // Digits from the last one backwards; a mantissa that fits in 64 bits (any
  // price or size) never needs a 128-bit division.
  char digits[40];
  char* const end = digits + sizeof digits;
  char* p;
  if (mantissa_ >> 64 == 0) {
    p = put_digits(static_cast<std::uint64_t>(mantissa_), end);
  } else {
    // The low 19 digits (leading zeros included), then the rest, which is
    // below 2^96 / 10^19 and not 0.
    constexpr std::uint64_t kTen19 = 10000000000000000000ull;
    p = end - 19;
    std::memset(p, '0', 19);
    put_digits(static_cast<std::uint64_t>(mantissa_ % kTen19), end);
    p = put_digits(static_cast<std::uint64_t>(mantissa_ / kTen19), p);
  }
  std::size_t n = static_cast<std::size_t>(end - p);
  while (n < static_cast<std::size_t>(scale_) + 1) {  // a digit before the point
    *--p = '0';
    ++n;
  }
  char* w = out;
  if (negative_) *w++ = '-';
  const std::size_t whole = n - scale_;
  std::memcpy(w, p, whole);
  w += whole;
  if (scale_ != 0) {
    *w++ = '.';
    std::memcpy(w, p + whole, scale_);
    w += scale_;
  }
  return static_cast<std::size_t>(w - out);
}

void Decimal::append_to(std::string& out) const {
  char buf[kMaxText];
  out.append(buf, write(buf));
}

std::string Decimal::to_string() const {
  char buf[kMaxText];
  return std::string(buf, write(buf));
}

bool operator==(const Decimal& a, const Decimal& b) noexcept {
  unsigned __int128 ma = a.mantissa_, mb = b.mantissa_;
  unsigned sa = a.scale_, sb = b.scale_;
  if (ma == 0 && mb == 0) return true;
  if (a.negative_ != b.negative_) return false;
  while (sa > 0 && ma % 10 == 0) {
    ma /= 10;
    --sa;
  }
  while (sb > 0 && mb % 10 == 0) {
    mb /= 10;
    --sb;
  }
  return ma == mb && sa == sb;
}

}  // namespace veltrane::json
