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
  static bool prints_as_itself(std::string_view text) noexcept;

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
  unsigned __int128 mantissa_ = 0;
  std::uint8_t scale_ = 0;
  bool negative_ = false;
};

}  // namespace veltrane::json
