#include "data/error.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "core/send.hpp"
#include "json/reader.hpp"

namespace veltrane::data {
namespace {

constexpr std::array<std::string_view, 9> kCodeTexts = {
    "invalid_request", "unauthorized",           "not_found", "method_not_allowed",
    "request_timeout", "rate_limited", "dependency_unavailable", "internal",
    "unknown",
};

// ---- the error body ------------------------------------------------------------

// A code is a string, or an object with one member whose key is the code text
// and whose value is null (how a unit enumeration value may be written).
bool read_code(json::Reader& r, ErrorCode& out) {
  const int c = r.peek();
  if (c == '"') {
    std::string_view text;
    if (!r.read_str(text)) return false;
    out = error_code_from_text(text);
    return true;
  }
  if (c != '{') return r.invalid_type("enum ErrorCode");
  if (!r.enter()) return false;
  r.bump();
  bool first = true, more = false, ok = true;
  std::string_view key;
  if (!r.next_key(first, more, key)) {
    ok = false;
  } else if (!more) {
    ok = r.fail("invalid type: map, expected enum ErrorCode");
  } else {
    const ErrorCode code = error_code_from_text(key);  // copied out before the reader moves on
    bool null = false;
    if (!r.parse_colon() || !r.take_null(null)) {
      ok = false;
    } else if (!null) {
      ok = r.invalid_type("unit variant");
    } else if (!r.next_key(first, more, key)) {
      ok = false;
    } else if (more) {
      ok = r.fail("invalid type: map, expected enum ErrorCode");
    } else {
      out = code;
    }
  }
  r.leave();
  return r.end_object(ok);
}

json::Value write_code(const ErrorCode& code) {
  return json::Value::string(std::string(error_code_text(code)));
}

struct ErrorBody {
  std::string error;
  ErrorCode code = ErrorCode::Unknown;
  bool retryable = false;
  std::string trace_id;
  std::optional<std::string> parameter;

  static constexpr std::string_view json_name = "Body";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&ErrorBody::error>("error"),
        json::field<&ErrorBody::code, &read_code, &write_code>("code"),
        json::field<&ErrorBody::retryable>("retryable"),
        json::field<&ErrorBody::trace_id>("trace_id"),
        // The array form may stop after trace_id.
        json::field<&ErrorBody::parameter>("parameter", json::Presence::Defaulted),
    };
  }
};

// ---- Retry-After -----------------------------------------------------------------

// Length of the Unicode White_Space character that starts `s`, else 0.
std::size_t space_at_start(std::string_view s) noexcept {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 &&
      (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))  // U+2000..200A, 2028, 2029, 202F
    return 3;
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the Unicode White_Space character that ends `s`, else 0.
std::size_t space_at_end(std::string_view s) noexcept {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    const std::string_view tail = s.substr(s.size() - len);
    if (space_at_start(tail) == len) return len;
  }
  return 0;
}

std::string_view strip_unicode_space(std::string_view s) noexcept {
  while (std::size_t n = space_at_start(s)) s.remove_prefix(n);
  while (std::size_t n = space_at_end(s)) s.remove_suffix(n);
  return s;
}

bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// A decimal number: digits with an optional fraction (either side of the
// point may be empty, not both) and an optional exponent. No sign here.
// Gives the decimal order of magnitude of its first non-zero digit (1 for
// the units digit), or nothing for an all-zero mantissa.
bool decimal_grammar(std::string_view s, std::optional<long long>& magnitude) noexcept {
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  long long first_nonzero = 0;  // position relative to the point: units = 1, tenths = 0, ...
  bool seen_nonzero = false;
  while (i < s.size() && is_digit(s[i])) {
    if (!seen_nonzero && s[i] != '0') {
      seen_nonzero = true;
      first_nonzero = -static_cast<long long>(int_digits);  // fixed up below
    }
    ++int_digits;
    ++i;
  }
  if (seen_nonzero) first_nonzero += static_cast<long long>(int_digits);
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) {
      ++frac_digits;
      if (!seen_nonzero && s[i] != '0') {
        seen_nonzero = true;
        first_nonzero = -static_cast<long long>(frac_digits) + 1;
      }
      ++i;
    }
  }
  if (int_digits + frac_digits == 0) return false;
  long long exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return false;
    while (i < s.size() && is_digit(s[i])) {
      if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');
      ++i;
    }
    if (negative) exp = -exp;
  }
  if (i != s.size()) return false;
  if (seen_nonzero) magnitude = first_nonzero + exp;
  return true;
}

// x finite, 0 <= x < 2^64: whole seconds and nanoseconds, the fraction
// rounded to the nearest nanosecond from the exact binary value, ties to even.
RetryAfter to_retry_after(double x) noexcept {
  const double whole = std::floor(x);
  RetryAfter out{static_cast<std::uint64_t>(whole), 0};
  const double frac = x - whole;  // exact
  if (frac == 0) return out;
  int exp = 0;
  const double mant = std::frexp(frac, &exp);  // frac = mant * 2^exp, 0.5 <= mant < 1, exp <= 0
  const auto m = static_cast<std::uint64_t>(std::ldexp(mant, 53));
  const int k = 53 - exp;  // frac = m / 2^k
  if (k >= 127) return out;  // below 2^-73 seconds: no nanosecond
  using U = unsigned __int128;
  const U num = static_cast<U>(m) * 1'000'000'000u;
  U q = num >> k;
  const U rem = num & ((U(1) << k) - 1);
  const U half = U(1) << (k - 1);
  if (rem > half || (rem == half && (q & 1) != 0)) ++q;
  if (q >= 1'000'000'000u) {
    ++out.secs;
    q -= 1'000'000'000u;
  }
  out.nanos = static_cast<std::uint32_t>(q);
  return out;
}

}  // namespace

std::string_view error_code_text(ErrorCode code) noexcept {
  const auto i = static_cast<std::size_t>(code);
  return i < kCodeTexts.size() ? kCodeTexts[i] : kCodeTexts.back();
}

ErrorCode error_code_from_text(std::string_view text) noexcept {
  // "unknown" itself is no known code: the last text is not looked at.
  for (std::size_t i = 0; i + 1 < kCodeTexts.size(); ++i)
    if (kCodeTexts[i] == text) return static_cast<ErrorCode>(i);
  return ErrorCode::Unknown;
}

std::optional<RetryAfter> parse_retry_after(std::string_view text) {
  std::string_view s = strip_unicode_space(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (iequals_ascii(s, "inf") || iequals_ascii(s, "infinity") || iequals_ascii(s, "nan"))
    return std::nullopt;
  std::optional<long long> magnitude;
  if (!decimal_grammar(s, magnitude)) return std::nullopt;
  if (!magnitude) return RetryAfter{};  // zero, of either sign
  if (negative) return std::nullopt;
  // Far outside the range either way: no need to ask the converter.
  if (*magnitude > 400) return std::nullopt;
  if (*magnitude < -400) return RetryAfter{};
  double x = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), x, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    if (*magnitude > 0) return std::nullopt;  // overflows to infinity
    return RetryAfter{};                      // underflows to zero
  }
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(x)) return std::nullopt;
  // 2^64 seconds and more cannot be held.
  if (x >= 18446744073709551616.0) return std::nullopt;
  return to_retry_after(x);
}

std::string DataError::display() const {
  struct Display {
    std::string operator()(const core::CoreError& e) const { return e.display(); }
    std::string operator()(const Service& e) const {
      std::string out = "Data API ";
      out += std::to_string(e.status);
      out += ' ';
      out += error_code_text(e.code);
      out += ": ";
      out += e.error;
      out += " (trace_id ";
      out += e.trace_id;
      out += ')';
      return out;
    }
    std::string operator()(const Pagination& e) const { return "Pagination error: " + e.message; }
  };
  return std::visit(Display{}, v_);
}

DataError pagination_repeated_cursor(std::string_view cursor) {
  return DataError(DataError::Pagination{"server returned the cursor it was sent: " + std::string(cursor)});
}

std::expected<DataError::Service, json::Error> parse_data_error_body(
    std::uint16_t status, std::optional<std::string_view> retry_after, std::string_view body) {
  std::expected<ErrorBody, json::Error> read = json::from_text<ErrorBody>(body);
  if (!read) return std::unexpected(std::move(read.error()));
  DataError::Service out{
      .status = status,
      .code = read->code,
      .error = std::move(read->error),
      .retryable = read->retryable,
      .trace_id = std::move(read->trace_id),
      .parameter = std::move(read->parameter),
      .retry_after = std::nullopt,
  };
  if (retry_after) out.retry_after = parse_retry_after(*retry_after);
  return out;
}

DataError data_error_from_status(std::uint16_t status, std::optional<std::string_view> retry_after,
                                 std::string_view body) {
  std::expected<DataError::Service, json::Error> service =
      parse_data_error_body(status, retry_after, body);
  if (service) return DataError(std::move(*service));
  return DataError(core::core_error_from_status(status, body));
}

DataError data_error_from_response(core::Response&& answer) {
  // The header is taken before the body is consumed.
  const std::optional<std::string_view> header = core::get_retry_after_header(answer.headers);
  const std::optional<std::string> retry_after =
      header ? std::optional<std::string>(std::string(*header)) : std::nullopt;
  const std::string text = core::read_response_text(std::move(answer));
  return data_error_from_status(answer.status, retry_after, text);
}

}  // namespace veltrane::data
