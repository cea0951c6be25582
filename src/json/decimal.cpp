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
  unsigned scale = 0;
  // The first 19 digits fit in 64 bits and stay within the scale limit, so
  // they need neither 128-bit arithmetic nor the rounding checks below;
  // prices and sizes end here.
  std::uint64_t small = 0;
  unsigned digits = 0;
  for (; i < n && digits < 19; ++i) {
    const char c = s[i];
    if (is_digit(c)) {
      small = small * 10 + static_cast<unsigned>(c - '0');
      ++digits;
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
  u128 m = small;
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

}  // namespace

std::optional<Decimal> Decimal::parse(std::string_view text) noexcept {
  Parts p;
  if (!parse_plain(text, p) && !parse_scientific(text, p)) return std::nullopt;
  Decimal d;
  d.mantissa_ = p.mantissa;
  d.scale_ = static_cast<std::uint8_t>(p.scale);
  d.negative_ = p.negative;
  return d;
}

std::size_t Decimal::write(char* out) const noexcept {
  // Digits from the last one backwards; a mantissa that fits in 64 bits (any
  // price or size) never needs a 128-bit division.
  char digits[40];
  char* const end = digits + sizeof digits;
  char* p = end;
  std::uint64_t low;
  if (mantissa_ >> 64 == 0) {
    low = static_cast<std::uint64_t>(mantissa_);
  } else {
    constexpr std::uint64_t kTen19 = 10000000000000000000ull;
    u128 high = mantissa_ / kTen19;
    std::uint64_t rest = static_cast<std::uint64_t>(mantissa_ % kTen19);
    for (int k = 0; k < 19; ++k) {
      *--p = static_cast<char>('0' + rest % 10);
      rest /= 10;
    }
    low = static_cast<std::uint64_t>(high);  // below 2^96 / 10^19: fits, and is not 0
  }
  do {
    *--p = static_cast<char>('0' + low % 10);
    low /= 10;
  } while (low != 0);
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
