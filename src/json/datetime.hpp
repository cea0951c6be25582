// An instant in UTC to the nanosecond, as read from an RFC 3339 text with any
// offset and written back in UTC.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace veltrane::json {

class DateTime {
 public:
  constexpr DateTime() noexcept = default;  // 1970-01-01T00:00:00Z

  // Reads a date and time with an offset, relaxed RFC 3339: the date, "T",
  // "t" or a space, the time with an optional fraction, optional whitespace,
  // then "Z"/"z", "UTC" in any case, or a signed offset of hours and minutes;
  // whitespace may follow. The result is converted to UTC. The error is the
  // parser's message ("premature end of input", "trailing input", ...).
  static std::expected<DateTime, std::string_view> parse(std::string_view text) noexcept;

  // From parts in UTC; nanosecond may reach 1'999'999'999 to stand for a leap
  // second. Nothing is checked: callers pass valid parts.
  static DateTime from_unix(std::int64_t seconds, std::uint32_t nanosecond) noexcept {
    DateTime d;
    d.seconds_ = seconds;
    d.nanos_ = nanosecond;
    return d;
  }

  // RFC 3339 in UTC: YYYY-MM-DDTHH:MM:SS, a fraction of 3, 6 or 9 digits only
  // when not zero, then "Z". Years outside 0..9999 carry a sign.
  std::string to_string() const;
  void append_to(std::string& out) const;

  // Seconds since 1970-01-01T00:00:00Z (proleptic Gregorian) and the
  // nanoseconds within that second; a leap second shows as 1e9 or more.
  std::int64_t unix_seconds() const noexcept { return seconds_; }
  std::uint32_t nanosecond() const noexcept { return nanos_; }

  friend constexpr bool operator==(const DateTime&, const DateTime&) = default;
  friend constexpr auto operator<=>(const DateTime&, const DateTime&) = default;

 private:
  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

}  // namespace veltrane::json
