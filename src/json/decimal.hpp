// An exact fixed-point decimal number: a 96-bit unsigned mantissa, a sign and
// a scale from 0 to 28; the value is mantissa / 10^scale, negated when the
// sign is set. The scale is part of the value's text: 0.50 and 0.5 are equal
// numbers that each print back as they were read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/short_text.hpp"

namespace veltrane::json {

class Decimal {
 public:
  static constexpr unsigned kMaxScale = 28;

  constexpr Decimal() noexcept = default;  // 0

  // Reads a decimal text: plain notation first (optional sign, digits with at
  // most one point, "_" after a digit ignored; fraction digits the type cannot
  // hold are rounded away half up), then, if that fails, scientific notation
  // (mantissa in plain notation, "e" or "E", exponent). Nothing on failure.
  static std::optional<Decimal> parse(std::string_view text) noexcept;
  // True when `text` reads as a decimal whose text (to_string) is `text`
  // itself: "-"? then "0" or digits without a leading zero, then "." and at
  // least one digit or nothing; no "-" on zero; at most 19 characters after
  // the sign. Answers send prices and sizes like that, and their text can
  // then be taken as it is.
  static bool prints_as_itself(std::string_view text) noexcept {
#if defined(__SSE2__)
    if (!text.empty() && text.size() <= 16) {
      char buf[16] = {};
      detail::copy_short(buf, text.data(), text.size());
      return prints_as_itself_padded(buf, text.size());
    }
#endif
    return prints_as_itself_long(text);
  }
#if defined(__SSE2__)
  // The same for a text of 1 to 16 bytes at the start of `buf`, whose other
  // bytes are zero: all of them checked at once.
  static bool prints_as_itself_padded(const char* buf, std::size_t n) noexcept {
    return prints_as_itself_vector(_mm_loadu_si128(reinterpret_cast<const __m128i*>(buf)), n);
  }
  // The same for a text of 1 to 16 bytes at the low end of `x`; the other
  // bytes of `x` do not matter.
  static bool prints_as_itself_vector(__m128i x, std::size_t n) noexcept {
    const unsigned valid = 0xFFFFu >> (16 - n);
    const auto mask = [&](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)) & valid; };
    const unsigned minus = mask(_mm_cmpeq_epi8(x, _mm_set1_epi8('-')));
    const unsigned dot = mask(_mm_cmpeq_epi8(x, _mm_set1_epi8('.')));
    const unsigned zero = mask(_mm_cmpeq_epi8(x, _mm_set1_epi8('0')));
    const unsigned digit = mask(_mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)),
                                              _mm_cmpgt_epi8(_mm_set1_epi8('9' + 1), x)));
    const unsigned first = minus & 1u;  // where the number starts: after a sign
    const unsigned body = valid & ~first;
    if ((minus & ~1u) != 0 || body == 0) return false;
    if (((digit | dot) & body) != body || (dot & (dot - 1)) != 0) return false;
    unsigned int_digits = static_cast<unsigned>(n) - first;
    if (dot != 0) {
      const unsigned d = static_cast<unsigned>(__builtin_ctz(dot));
      if (d == first || d == n - 1) return false;  // ".5" and "5." print otherwise
      int_digits = d - first;
    }
    if ((zero >> first & 1u) != 0 && int_digits > 1) return false;  // "007" prints as "7"
    // "-0.0" prints as "0.0": a sign needs a digit other than zero.
    return first == 0 || (digit & ~zero & body) != 0;
  }
#endif

  // Plain decimal text: "-" when negative, at least one digit before the
  // point, exactly `scale` fraction digits, no exponent. Zero of scale 0 is "0".
  std::string to_string() const;
  void append_to(std::string& out) const;
  // The same text into `out`, which has room for kMaxText bytes; returns its
  // length. ("-", 29 digits, ".")
  static constexpr std::size_t kMaxText = 32;
  std::size_t write(char* out) const noexcept;

  // The parts. `mantissa` is below 2^96.
  unsigned __int128 mantissa() const noexcept { return mantissa_; }
  unsigned scale() const noexcept { return scale_; }
  bool negative() const noexcept { return negative_; }

  // Numeric equality: 0.50 == 0.5.
  friend bool operator==(const Decimal& a, const Decimal& b) noexcept;

 private:
  static bool prints_as_itself_long(std::string_view text) noexcept;

  unsigned __int128 mantissa_ = 0;
  std::uint8_t scale_ = 0;
  bool negative_ = false;
};

}  // namespace veltrane::json
