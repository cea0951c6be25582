/*
 * Turns date-time text into UTC seconds and nanoseconds, and prints such an instant back as text.
 * Parsing first tries a reader with fixed character positions; if that declines, the whole text is
 * read again from its start by a scanner that consumes it step by step and supplies the error
 * message. Both paths share the day-count arithmetic and store second 60 as second 59 with
 * 1,000,000,000 added to the nanoseconds. Printing relies on that same convention to show 60
 * again.
 */
#include "json/datetime.hpp"

#include <cstdio>

namespace veltrane::json {

namespace {

constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kImpossible = "no possible date and time matching input";
constexpr std::string_view kNotEnough = "input is not enough for unique date and time";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTooLong = "trailing input";

// Years the calendar arithmetic accepts (about 262 thousand each way).
constexpr std::int64_t kMinYear = -262144;
constexpr std::int64_t kMaxYear = 262143;

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // January and February count as the end of the previous year, which puts the leap day last,
  // where it shifts no later month.
  y -= m <= 2;
  // Rounds down for negative years too: y = -1 gives (-1 - 399) / 400 = -1, so yoe is 399 and
  // stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months are numbered from March = 0, and (153 * n + 2) / 5 is the number of days before month
  // n: April (1) gives 31, May (2) gives 61. The -3 wraps in unsigned arithmetic, but the sum
  // still comes out as m - 3.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The constant makes 1970-01-01 day 0: there y is 1969, era 4, yoe 369, doy 306 and doe 135080,
  // and 4 * 146097 + 135080 = 719468.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};
// The inverse of days_from_civil, with the same years starting in March; the two must change
// together.
constexpr Civil civil_from_days(std::int64_t z) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365. Day 1460 is the last day of a leap year: (1460
  // - 1) / 365 is 3, where a plain division would give 4 and move it into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula above: doy 31 gives 157 / 153 = 1, which is April, and then d = 31 -
  // 31 + 1 = 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

constexpr bool leap(std::int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// m must be 1 to 12, as it indexes the table; callers check the month first.
constexpr unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
  constexpr unsigned k[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : k[m - 1];
}

// The text being parsed, with the parser's steps. Each step returns the
// failure message or an empty view.
struct Scanner {
  std::string_view s;

  // Length of the Unicode whitespace character at the front, or 0.
  std::size_t space_len() const noexcept {
    if (s.empty()) return 0;
    const unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c < 0x80) return 0;
    // Gives 0 past the end, so a character cut off by the end of the text matches none of the
    // sequences below.
    auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
    if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && at(1) == 0x80) {
      const unsigned t = at(2);
      if ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF) return 3;
    }
    if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
    return 0;
  }
  void trim() noexcept {
    while (std::size_t n = space_len()) s.remove_prefix(n);
  }
  // Between min and max digits.
  std::string_view number(std::size_t min, std::size_t max, std::int64_t& v) noexcept {
    // Tested before the characters are looked at, so text that ends early is reported as such, not
    // as invalid.
    if (s.size() < min) return kTooShort;
    v = 0;
    std::size_t i = 0;
    for (; i < max && i < s.size(); ++i) {
      const char c = s[i];
      // A non-digit is an error only before min digits are read; after that it ends the number and
      // is left for the next step.
      if (c < '0' || c > '9') {
        if (i < min) return kInvalid;
        break;
      }
      // Checked before the multiplication, as signed overflow would be undefined. Only a signed
      // year, with up to 64 digits, can get this far.
      if (v > (INT64_MAX - (c - '0')) / 10) return kOutOfRange;
      v = v * 10 + (c - '0');
    }
    s.remove_prefix(i);
    return {};
  }
  std::string_view literal(char c) noexcept {
    if (s.empty()) return kTooShort;
    if (s[0] != c) return kInvalid;
    s.remove_prefix(1);
    return {};
  }
  // A field of up to two digits after optional whitespace, within [lo, hi].
  std::string_view field(std::int64_t lo, std::int64_t hi, std::int64_t& v) noexcept {
    trim();
    // A third digit stays unread: an hour of "123" reads as 12, and the step for ':' then fails on
    // the 3.
    if (auto e = number(1, 2, v); !e.empty()) return e;
    if (v < lo || v > hi) return kOutOfRange;
    return {};
  }
};

// The form services send, "YYYY-MM-DDTHH:MM:SS[.f...](Z|+HH:MM|-HH:MM)",
// read without the general scanner. Anything else, or a field out of range,
// goes to the general parser, which also words the failures.
bool parse_canonical(std::string_view s, std::int64_t& seconds, std::uint32_t& nanos) noexcept {
  auto d = [&](std::size_t i) { return static_cast<unsigned>(s[i] - '0'); };
  auto digits = [&](std::size_t i, std::size_t n) {
    for (std::size_t k = i; k < i + n; ++k)
      if (s[k] < '0' || s[k] > '9') return false;
    return true;
  };
  // The shortest form has 19 characters and a Z. Testing the size first is what makes the fixed
  // indexes below valid, including s[19].
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return false;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  if (!digits(0, 4) || !digits(5, 2) || !digits(8, 2) || !digits(11, 2) || !digits(14, 2) ||
      !digits(17, 2))
    return false;
  const std::int64_t year = d(0) * 1000 + d(1) * 100 + d(2) * 10 + d(3);
  const unsigned month = d(5) * 10 + d(6), day = d(8) * 10 + d(9);
  const unsigned hour = d(11) * 10 + d(12), minute = d(14) * 10 + d(15);
  unsigned second = d(17) * 10 + d(18);
  // The month is tested before days_in_month uses it as an index.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60)
    return false;
  std::size_t i = 19;
  std::uint32_t nano = 0;
  if (s[i] == '.') {
    ++i;
    std::size_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are dropped, not rounded; the loop still has to step over them to
      // reach the offset.
      if (n < 9) nano = nano * 10 + d(i);
      ++n;
      ++i;
    }
    if (n == 0) return false;
    // Scales to nanoseconds: ".25" leaves 25 with n = 2, and seven multiplications make it
    // 250,000,000.
    for (std::size_t k = n; k < 9; ++k) nano *= 10;
  }
  std::int64_t offset = 0;
  // i may equal s.size() after a fraction; the length comparisons come first so that s[i] is not
  // read then.
  if (i + 1 == s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    // UTC
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':' &&
             digits(i + 1, 2) && digits(i + 4, 2) && s[i + 4] <= '5') {
    offset = (d(i + 1) * 10 + d(i + 2)) * 3600 + (d(i + 4) * 10 + d(i + 5)) * 60;
    // Two digits allow hours up to 99, while an offset must stay below a full day.
    if (offset >= 86400) return false;
    if (s[i] == '-') offset = -offset;
  } else {
    return false;
  }
  if (second == 60) {
    second = 59;
    nano += 1'000'000'000u;
  }
  // The offset is how far local time is ahead of UTC, so it is subtracted: 12:00+02:00 becomes
  // 10:00Z.
  seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  nanos = nano;
  return true;
}

}  // namespace

std::expected<DateTime, std::string_view> DateTime::parse(std::string_view text) noexcept {
  std::int64_t secs = 0;
  std::uint32_t ns = 0;
  if (parse_canonical(text, secs, ns)) return DateTime::from_unix(secs, ns);

  Scanner sc{text};
  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nano = 0;
  auto fail = [](std::string_view e) { return std::unexpected(e); };

  // Date: year (a sign allows more than four digits), '-', month, '-', day.
  sc.trim();
  if (!sc.s.empty() && (sc.s[0] == '-' || sc.s[0] == '+')) {
    const bool neg = sc.s[0] == '-';
    sc.s.remove_prefix(1);
    if (auto e = sc.number(1, 64, year); !e.empty()) return fail(e);
    if (neg) year = -year;
  } else {
    // Fewer than four digits are accepted here, but a fifth is left over and fails the step for
    // '-'.
    if (auto e = sc.number(1, 4, year); !e.empty()) return fail(e);
  }
  // Years beyond 32 bits fail at once, before the rest is read; the narrower calendar limit is
  // applied only after the whole text has been scanned.
  if (year < INT32_MIN || year > INT32_MAX) return fail(kOutOfRange);
  sc.trim();
  if (auto e = sc.literal('-'); !e.empty()) return fail(e);
  if (auto e = sc.field(1, 12, month); !e.empty()) return fail(e);
  sc.trim();
  if (auto e = sc.literal('-'); !e.empty()) return fail(e);
  if (auto e = sc.field(1, 31, day); !e.empty()) return fail(e);

  // One separator.
  if (sc.s.empty()) return fail(kTooShort);
  // There is no trim before this test, because it would swallow a space that serves as the
  // separator.
  if (sc.s[0] != 'T' && sc.s[0] != 't' && sc.s[0] != ' ') return fail(kInvalid);
  sc.s.remove_prefix(1);

  // Time: hour ':' minute ':' second ['.' fraction].
  if (auto e = sc.field(0, 23, hour); !e.empty()) return fail(e);
  sc.trim();
  if (auto e = sc.literal(':'); !e.empty()) return fail(e);
  if (auto e = sc.field(0, 59, minute); !e.empty()) return fail(e);
  sc.trim();
  if (auto e = sc.literal(':'); !e.empty()) return fail(e);
  if (auto e = sc.field(0, 60, second); !e.empty()) return fail(e);
  if (!sc.s.empty() && sc.s[0] == '.') {
    sc.s.remove_prefix(1);
    const std::size_t before = sc.s.size();
    if (auto e = sc.number(1, 9, nano); !e.empty()) return fail(e);
    // Indexed by the number of digits read: ".5" is one digit, so 5 * 100,000,000. Entry 0 is not
    // reached, since number requires at least one digit.
    static constexpr std::int64_t scale[] = {0,         100000000, 10000000, 1000000, 100000,
                                             10000,     1000,      100,      10,      1};
    nano *= scale[before - sc.s.size()];
    while (!sc.s.empty() && sc.s[0] >= '0' && sc.s[0] <= '9') sc.s.remove_prefix(1);
  }
  sc.trim();

  // Offset: "UTC" in any case, 'Z'/'z', or a sign, two hour digits,
  // separators, two minute digits.
  std::int64_t offset = 0;
  // Setting bit 0x20 turns an ASCII capital into its small letter.
  auto is_utc = [](std::string_view s) {
    if (s.size() < 3) return false;
    return (s[0] | 0x20) == 'u' && (s[1] | 0x20) == 't' && (s[2] | 0x20) == 'c';
  };
  if (is_utc(sc.s)) {
    sc.s.remove_prefix(3);
  } else if (!sc.s.empty() && (sc.s[0] == 'Z' || sc.s[0] == 'z')) {
    sc.s.remove_prefix(1);
  } else {
    bool neg;
    if (sc.s.empty()) return fail(kTooShort);
    if (sc.s[0] == '+') {
      neg = false;
      sc.s.remove_prefix(1);
    } else if (sc.s[0] == '-') {
      neg = true;
      sc.s.remove_prefix(1);
    } else if (sc.s.substr(0, 3) == "\xE2\x88\x92") {  // U+2212 MINUS SIGN
      neg = true;
      sc.s.remove_prefix(3);
    } else {
      return fail(kInvalid);
    }
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (sc.s.size() < 2) return fail(kTooShort);
    if (!digit(sc.s[0]) || !digit(sc.s[1])) return fail(kInvalid);
    const int hours = (sc.s[0] - '0') * 10 + (sc.s[1] - '0');
    sc.s.remove_prefix(2);
    // The loop may also match nothing, so "+0530", "+05:30" and "+05 : 30" give the same offset.
    for (;;) {  // ':' and whitespace between hours and minutes
      if (!sc.s.empty() && sc.s[0] == ':') {
        sc.s.remove_prefix(1);
      } else if (std::size_t n = sc.space_len()) {
        sc.s.remove_prefix(n);
      } else {
        break;
      }
    }
    if (sc.s.size() < 2) return fail(kTooShort);
    const char m1 = sc.s[0], m2 = sc.s[1];
    if (m1 >= '0' && m1 <= '5' && digit(m2)) {
      // "+05:30" gives 5 * 3600 + 30 * 60 = 19800 seconds.
      offset = hours * 3600 + ((m1 - '0') * 10 + (m2 - '0')) * 60;
    } else if (m1 >= '6' && m1 <= '9' && digit(m2)) {
      return fail(kOutOfRange);
    } else {
      return fail(kInvalid);
    }
    sc.s.remove_prefix(2);
    if (neg) offset = -offset;
  }
  sc.trim();
  if (!sc.s.empty()) return fail(kTooLong);

  // Assemble and convert to UTC.
  if (year < kMinYear || year > kMaxYear) return fail(kOutOfRange);
  // The day is compared with its month only now, so 30 February followed by stray text is reported
  // as trailing input.
  if (day > days_in_month(year, static_cast<unsigned>(month))) return fail(kOutOfRange);
  std::uint32_t nanos = static_cast<std::uint32_t>(nano);
  if (second == 60) {  // a leap second is the 59th second running over
    second = 59;
    nanos += 1'000'000'000u;
  }
  // Keeps the offset under a day either way: 23:59 is 86340 seconds and passes, 24:00 does not.
  if (offset <= -86400 || offset >= 86400) return fail(kOutOfRange);
  const std::int64_t local = days_from_civil(year, static_cast<unsigned>(month),
                                             static_cast<unsigned>(day)) * 86400 +
                             hour * 3600 + minute * 60 + second;
  const std::int64_t utc = local - offset;
  const std::int64_t min = days_from_civil(kMinYear, 1, 1) * 86400;
  const std::int64_t max = days_from_civil(kMaxYear, 12, 31) * 86400 + 86399;
  // An accepted year can still leave the range through its offset: the last second of kMaxYear at
  // -01:00 lies an hour past max.
  if (utc < min || utc > max) return fail(kImpossible);
  (void)kNotEnough;
  return DateTime::from_unix(utc, nanos);
}

void DateTime::append_to(std::string& out) const {
  std::int64_t days = seconds_ / 86400;
  std::int64_t secs = seconds_ % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 becomes day -1, second
  // 86399, which prints as 1969-12-31T23:59:59Z.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const Civil c = civil_from_days(days);
  std::uint32_t nano = nanos_;
  unsigned sec = static_cast<unsigned>(secs % 60);
  // Parsed offsets are whole minutes, so a leap second is still at second 59 in UTC and prints as
  // 60 here.
  if (nano >= 1'000'000'000u) {  // leap second
    nano -= 1'000'000'000u;
    sec += 1;
  }
  char buf[64];
  int n;
  // The width of 5 in the other form includes the sign: -1 prints as -0001 and 10000 as +10000,
  // which parse needs to accept more than four digits.
  if (c.y >= 0 && c.y <= 9999)
    n = std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(c.y));
  else
    n = std::snprintf(buf, sizeof buf, "%+05lld", static_cast<long long>(c.y));
  out.append(buf, static_cast<std::size_t>(n));
  n = std::snprintf(buf, sizeof buf, "-%02u-%02uT%02u:%02u:%02u", c.m, c.d,
                    static_cast<unsigned>(secs / 3600), static_cast<unsigned>(secs / 60 % 60),
                    sec);
  out.append(buf, static_cast<std::size_t>(n));
  if (nano != 0) {
    // Takes the shortest of the three lengths that loses nothing: 250,000,000 prints as .250 and
    // 1,500,000 as .001500.
    if (nano % 1'000'000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%03u", nano / 1'000'000);
    else if (nano % 1'000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%06u", nano / 1'000);
    else
      n = std::snprintf(buf, sizeof buf, ".%09u", nano);
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += 'Z';
}

std::string DateTime::to_string() const {
  std::string s;
  append_to(s);
  return s;
}

}  // namespace veltrane::json
