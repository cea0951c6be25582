// The trading-data error: the service's error bodies, the core path for
// every other body, Retry-After, and the display texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/http.hpp"
#include "data/error.hpp"

namespace veltrane::data {
namespace {

// Keeps the tables short: it stands for an absent header, parameter or wait.
constexpr auto N = std::nullopt;

// ---- error bodies ------------------------------------------------------------------

struct BodyCase {
  const char* name;
  std::uint16_t status;
  // The raw header text handed to the function. What should be made of it is `wait` below, and the
  // two differ when the header is present but cannot be used.
  std::optional<std::string_view> retry_after;
  std::string_view body;
  // Service: the six details, then the display text; Core: the display only.
  bool service;
  // From this member to `wait`, the values are compared only for service cases; a core case
  // carries fillers there.
  ErrorCode code;
  bool retryable;
  std::string_view trace_id;
  std::optional<std::string_view> parameter;
  std::optional<RetryAfter> wait;
  std::string_view display;
};

std::ostream& operator<<(std::ostream& os, const BodyCase& c) { return os << c.name; }

// Builds a row for a body that must be recognised, with all its details given.
BodyCase service(const char* name, std::uint16_t status, std::optional<std::string_view> retry_after,
                 std::string_view body, ErrorCode code, bool retryable, std::string_view trace_id,
                 std::optional<std::string_view> parameter, std::optional<RetryAfter> wait,
                 std::string_view display) {
  return {name, status, retry_after, body, true, code, retryable, trace_id, parameter, wait, display};
}
BodyCase core_path(const char* name, std::uint16_t status, std::string_view body,
                   std::string_view display) {
  // Every core case is sent with a usable Retry-After of 3, so the table also shows that the
  // header alone does not turn a body into a service error. The values after `false` are fillers
  // that the test does not compare.
  return {name, status, "3", body, false, ErrorCode::Unknown, false, "", N, N, display};
}

class DataErrorBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(DataErrorBody, BecomesServiceWithItsDetailsOrTakesTheCorePath) {
  const BodyCase& c = GetParam();
  const DataError e = data_error_from_status(c.status, c.retry_after, c.body);
  // Checked before the paths part, since both kinds have a display text.
  EXPECT_EQ(e.display(), c.display);
  if (!c.service) {
    ASSERT_EQ(e.kind(), DataError::Kind::Core);
    // The fallback must equal what the core function makes of the same status and body, so nothing
    // is lost or added on the way. A 400 body without `trace_id` is refused as a service error,
    // yet the core function still finds its message and displays `Validation error: bad limit`.
    EXPECT_EQ(*e.core(), core::core_error_from_status(c.status, c.body));
    EXPECT_FALSE(parse_data_error_body(c.status, c.retry_after, c.body).has_value());
    // Ends the test here, because `service()` is null for a core error and the code below
    // dereferences it.
    return;
  }
  ASSERT_EQ(e.kind(), DataError::Kind::Service) << e.display();
  const DataError::Service& s = *e.service();
  EXPECT_EQ(s.status, c.status);
  EXPECT_EQ(s.code, c.code);
  EXPECT_EQ(s.retryable, c.retryable);
  EXPECT_EQ(s.trace_id, c.trace_id);
  EXPECT_EQ(s.parameter, c.parameter);
  EXPECT_EQ(s.retry_after, c.wait);
}

constexpr std::string_view kNotFound =
    R"({"error":"no such market","code":"not_found","retryable":false,"trace_id":"t-1"})";

// Error, code, retryable and trace id are required; parameter is optional. An array gives them in
// that order, so four or five elements are accepted and three or six are not. An unlisted code
// text becomes Unknown and the body still counts, but a numeric code rejects the whole body. The
// body decides the path and the status does not: a 200 with a full error body is a service error.
// A repeated key is also refused, and the core text then shows the last value, `f`. An unusable
// Retry-After only empties the wait and does not affect the rest.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DataErrorBody,
    ::testing::Values(
        service("not_found", 404, N, kNotFound, ErrorCode::NotFound, false, "t-1", N, N,
                "Data API 404 not_found: no such market (trace_id t-1)"),
        service("members_in_any_order_unknown_skipped", 400, N,
                R"( {"extra":{"a":[1,{"b":null}]},"parameter":"limit","trace_id":"t2",)"
                R"("retryable":true,"code":"invalid_request","error":"bad limit"} )",
                ErrorCode::InvalidRequest, true, "t2", "limit", N,
                "Data API 400 invalid_request: bad limit (trace_id t2)"),
        service("null_parameter_is_none", 503, N,
                R"({"error":"down","code":"dependency_unavailable","retryable":true,)"
                R"("trace_id":"x","parameter":null})",
                ErrorCode::DependencyUnavailable, true, "x", N, N,
                "Data API 503 dependency_unavailable: down (trace_id x)"),
        service("rate_limited_with_retry_after", 429, "2.5",
                R"({"error":"slow down","code":"rate_limited","retryable":true,"trace_id":"r"})",
                ErrorCode::RateLimited, true, "r", N, RetryAfter{2, 500'000'000},
                "Data API 429 rate_limited: slow down (trace_id r)"),
        service("unusable_retry_after_is_none", 429, "Wed, 21 Oct 2015 07:28:00 GMT",
                R"({"error":"e","code":"rate_limited","retryable":true,"trace_id":"r"})",
                ErrorCode::RateLimited, true, "r", N, N, "Data API 429 rate_limited: e (trace_id r)"),
        service("unknown_code_text", 404, N,
                R"({"error":"m","code":"gone_fishing","retryable":false,"trace_id":"t"})",
                ErrorCode::Unknown, false, "t", N, N, "Data API 404 unknown: m (trace_id t)"),
        service("known_code_in_upper_case_is_unknown", 404, N,
                R"({"error":"m","code":"NOT_FOUND","retryable":false,"trace_id":"t"})",
                ErrorCode::Unknown, false, "t", N, N, "Data API 404 unknown: m (trace_id t)"),
        service("code_as_object_with_a_null_member", 408, N,
                R"({"error":"slow","code":{"request_timeout":null},"retryable":true,"trace_id":"t"})",
                ErrorCode::RequestTimeout, true, "t", N, N,
                "Data API 408 request_timeout: slow (trace_id t)"),
        service("array_of_four", 500, N, R"(["boom","internal",true,"tr"])", ErrorCode::Internal,
                true, "tr", N, N, "Data API 500 internal: boom (trace_id tr)"),
        service("array_of_five", 405, N, R"(["no","method_not_allowed",false,"tr","verb"])",
                ErrorCode::MethodNotAllowed, false, "tr", "verb", N,
                "Data API 405 method_not_allowed: no (trace_id tr)"),
        service("status_does_not_choose_the_path", 200, N,
                R"({"error":"who","code":"unauthorized","retryable":false,"trace_id":"u"})",
                ErrorCode::Unauthorized, false, "u", N, N,
                "Data API 200 unauthorized: who (trace_id u)"),
        service("texts_shown_unchanged", 404, N,
                R"({"error":"a \"q\"\nb","code":"not_found","retryable":false,"trace_id":""})",
                ErrorCode::NotFound, false, "", N, N,
                "Data API 404 not_found: a \"q\"\nb (trace_id )"),
        // Bodies that are no error body: the core error of the status and the body.
        core_path("missing_trace_id_on_400", 400,
                  R"({"error":"bad limit","code":"invalid_request","retryable":false})",
                  "Validation error: bad limit"),
        core_path("plain_text_404", 404, "nothing here", "API error: 404 - nothing here"),
        core_path("empty_body_503", 503, "", "API error: 503 - "),
        core_path("older_message_object", 401, R"({"message":"who are you"})",
                  "Authentication failed: who are you"),
        core_path("array_of_three", 500, R"(["boom","internal",true])",
                  R"(API error: 500 - ["boom","internal",true])"),
        core_path("array_of_six", 500, R"(["b","internal",true,"t",null,1])",
                  R"(API error: 500 - ["b","internal",true,"t",null,1])"),
        core_path("numeric_code", 429, R"({"error":"e","code":5,"retryable":true,"trace_id":"t"})",
                  "Rate limit exceeded: e"),
        core_path("string_retryable", 500,
                  R"({"error":"e","code":"internal","retryable":"yes","trace_id":"t"})",
                  "API error: 500 - e"),
        core_path("null_error", 500, R"({"error":null,"code":"internal","retryable":true,"trace_id":"t"})",
                  R"(API error: 500 - {"error":null,"code":"internal","retryable":true,"trace_id":"t"})"),
        core_path("duplicate_key", 500,
                  R"({"error":"e","error":"f","code":"internal","retryable":true,"trace_id":"t"})",
                  "API error: 500 - f"),
        core_path("trailing_value", 502,
                  R"({"error":"e","code":"internal","retryable":true,"trace_id":"t"} {})",
                  R"(API error: 502 - {"error":"e","code":"internal","retryable":true,"trace_id":"t"} {})"),
        core_path("timeout_drops_the_message", 408, "late", "Request timeout"),
        core_path("html", 403, "<html>no</html>", "Authentication failed: <html>no</html>")),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DataErrorResponse, ReadsTheRetryAfterHeaderAndTheBody) {
  core::Response answer;
  answer.status = 429;
  answer.headers.add("Retry-After", "7");
  answer.body = R"({"error":"e","code":"rate_limited","retryable":true,"trace_id":"t"})";
  // The response is moved in, so `answer` must not be read afterwards.
  const DataError e = data_error_from_response(std::move(answer));
  ASSERT_EQ(e.kind(), DataError::Kind::Service);
  EXPECT_EQ(e.service()->retry_after, (RetryAfter{7, 0}));

  // A header value with a byte outside visible ASCII counts as absent.
  core::Response odd;
  odd.status = 429;
  // The value is a 7 followed by a no-break space in UTF-8. Only the header is dropped: the body
  // is still read and the error remains a service error, just without a wait.
  odd.headers.add("Retry-After", "7\xC2\xA0");
  odd.body = R"({"error":"e","code":"rate_limited","retryable":true,"trace_id":"t"})";
  const DataError f = data_error_from_response(std::move(odd));
  ASSERT_EQ(f.kind(), DataError::Kind::Service);
  EXPECT_FALSE(f.service()->retry_after.has_value());

  // An invalid UTF-8 byte in a plain-text body becomes U+FFFD in the message.
  core::Response text;
  text.status = 500;
  // The space after `\xFF` matters in the source too. A hex escape takes in every hex digit that
  // follows, and the `b` of `byte` is one, so without the space it would become part of the
  // escape.
  text.body = "bad \xFF byte";
  EXPECT_EQ(data_error_from_response(std::move(text)).display(), "API error: 500 - bad \xEF\xBF\xBD byte");
}

// ---- Retry-After ---------------------------------------------------------------------

struct RetryCase {
  const char* name;
  std::string_view text;
  // Whole seconds and the nanoseconds left over; an empty value means that the text must be
  // refused.
  std::optional<RetryAfter> expected;
};

std::ostream& operator<<(std::ostream& os, const RetryCase& c) { return os << c.name; }

class DataRetryAfter : public ::testing::TestWithParam<RetryCase> {};

TEST_P(DataRetryAfter, ParsesSecondsToTheNearestNanosecond) {
  EXPECT_EQ(parse_retry_after(GetParam().text), GetParam().expected);
}

// The number goes by the rules of a double. 18446744073709549568 is 2^64 - 2048, the largest
// double below 2^64, and so the largest wait that fits; 2^64 itself is refused. Too small a value
// is no error: `1e-400` becomes zero, while `1e400` overflows and is refused. Rounding can carry,
// so 0.9999999999 gives one second and no nanoseconds, never 1,000,000,000 nanoseconds. Negative
// zero passes as zero, but -1 does not. Infinity and NaN are refused in spite of being valid text
// for many number parsers, and so are hex digits and units.
INSTANTIATE_TEST_SUITE_P(
    Texts, DataRetryAfter,
    ::testing::Values(
        RetryCase{"whole", "7", RetryAfter{7, 0}},
        RetryCase{"blanks_around", " 7 ", RetryAfter{7, 0}},
        RetryCase{"tabs_and_unicode_space", "\t7\xE3\x80\x80", RetryAfter{7, 0}},
        RetryCase{"fraction", "2.5", RetryAfter{2, 500'000'000}},
        RetryCase{"plus_sign", "+1.25", RetryAfter{1, 250'000'000}},
        RetryCase{"leading_point", ".5", RetryAfter{0, 500'000'000}},
        RetryCase{"trailing_point", "3.", RetryAfter{3, 0}},
        RetryCase{"exponent", "1e3", RetryAfter{1000, 0}},
        RetryCase{"negative_exponent", "15E-1", RetryAfter{1, 500'000'000}},
        RetryCase{"zero", "0", RetryAfter{0, 0}},
        RetryCase{"negative_zero", "-0", RetryAfter{0, 0}},
        RetryCase{"negative_zero_fraction", "-0.000", RetryAfter{0, 0}},
        RetryCase{"one_nanosecond", "0.000000001", RetryAfter{0, 1}},
        RetryCase{"below_half_a_nanosecond", "0.0000000004", RetryAfter{0, 0}},
        RetryCase{"tiny", "1e-400", RetryAfter{0, 0}},
        RetryCase{"rounds_up_into_the_next_second", "0.9999999999", RetryAfter{1, 0}},
        RetryCase{"largest_held", "18446744073709549568", RetryAfter{18446744073709549568u, 0}},
        RetryCase{"too_large_to_hold", "1e20", N},
        RetryCase{"two_to_the_64", "18446744073709551616", N},
        RetryCase{"overflows", "1e400", N},
        RetryCase{"negative", "-1", N},
        RetryCase{"inf", "inf", N},
        RetryCase{"infinity_any_case", "InFiNiTy", N},
        RetryCase{"nan", "NaN", N},
        RetryCase{"empty", "", N},
        RetryCase{"blank", "   ", N},
        RetryCase{"http_date", "Wed, 21 Oct 2015 07:28:00 GMT", N},
        RetryCase{"point_alone", ".", N},
        RetryCase{"exponent_without_digits", "1e", N},
        RetryCase{"hex", "0x10", N},
        RetryCase{"unit", "5s", N},
        RetryCase{"two_signs", "+-1", N}),
    [](const auto& info) { return std::string(info.param.name); });

// The inputs are multiples of a power of two, which a double holds exactly, so they are true ties.
// A decimal such as 0.0000000005 is already slightly off once stored and would not test the tie
// rule.
TEST(DataRetryAfter, TiesGoToTheEvenNanosecond) {
  // 1/2^10 s is exactly 976562.5 ns: a tie, kept at the even 976562.
  EXPECT_EQ(parse_retry_after("0.0009765625"), (RetryAfter{0, 976'562}));
  // 3/2^10 s = 2929687.5 ns: a tie, rounds to the even 2929688.
  EXPECT_EQ(parse_retry_after("0.0029296875"), (RetryAfter{0, 2'929'688}));
  // The way back: 2 s and 500,000,000 ns join into 2.5.
  EXPECT_DOUBLE_EQ((RetryAfter{2, 500'000'000}).seconds(), 2.5);
}

// ---- codes and the other variants -------------------------------------------------------

TEST(DataErrorCode, TextsRoundTripAndUnknownIsNeverRead) {
  // Each pair is checked in both directions, so a code whose text is changed in only one of the
  // two functions fails here. Unknown is left out because it has no one-to-one text.
  const std::pair<ErrorCode, std::string_view> codes[] = {
      {ErrorCode::InvalidRequest, "invalid_request"},
      {ErrorCode::Unauthorized, "unauthorized"},
      {ErrorCode::NotFound, "not_found"},
      {ErrorCode::MethodNotAllowed, "method_not_allowed"},
      {ErrorCode::RequestTimeout, "request_timeout"},
      {ErrorCode::RateLimited, "rate_limited"},
      {ErrorCode::DependencyUnavailable, "dependency_unavailable"},
      {ErrorCode::Internal, "internal"},
  };
  for (const auto& [code, text] : codes) {
    EXPECT_EQ(error_code_text(code), text);
    EXPECT_EQ(error_code_from_text(text), code);
  }
  EXPECT_EQ(error_code_text(ErrorCode::Unknown), "unknown");
  // Any text outside the table gives Unknown, and `unknown` ends there as well. The comparison is
  // exact, so `Internal` with a capital is not the code `internal`, and an empty text is no
  // special case.
  EXPECT_EQ(error_code_from_text("unknown"), ErrorCode::Unknown);
  EXPECT_EQ(error_code_from_text("Internal"), ErrorCode::Unknown);
  EXPECT_EQ(error_code_from_text(""), ErrorCode::Unknown);
}

TEST(DataErrorDisplay, CoreKeepsItsTextAndPaginationNamesTheCursor) {
  // A core error is wrapped twice, first the timeout in a CoreError and then that in a DataError.
  // The display adds no prefix of its own to the core text.
  const DataError core_error(core::CoreError(core::CoreError::Timeout{}));
  EXPECT_EQ(core_error.kind(), DataError::Kind::Core);
  EXPECT_EQ(core_error.display(), "Request timeout");
  // The accessor for another kind returns null instead of failing, so callers must check the kind
  // or the pointer before using it. The pagination error below shows the same for `core()`.
  EXPECT_EQ(core_error.service(), nullptr);

  // The repeated cursor is put into the message, so the text alone tells where paging stopped
  // moving forward.
  const DataError page = pagination_repeated_cursor("abc");
  EXPECT_EQ(page.kind(), DataError::Kind::Pagination);
  EXPECT_EQ(page.display(), "Pagination error: server returned the cursor it was sent: abc");
  EXPECT_EQ(page.core(), nullptr);
}

}  // namespace
}  // namespace veltrane::data
