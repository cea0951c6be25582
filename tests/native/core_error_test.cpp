/*
 * Pins the exact texts of the core's errors and the rules that turn an HTTP status and body into
 * one. Two tables of cases drive parameterized tests: one compares `display()` with a fixed
 * string, the other compares the error built by `core_error_from_status` with an expected value.
 * The remaining tests cover the URL error texts, the debug forms, the wording of a client-side
 * timeout and the shortening of very long URLs. Comparisons are mostly exact, so a changed word or
 * separator fails here.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"

namespace veltrane::core {
namespace {

struct DisplayCase {
  const char* name;
  // Built implicitly from whichever alternative a row gives: one of CoreError's own structs, an
  // HttpError, a json::Error or a UrlErrorKind.
  CoreError error;
  std::string text;
};

class CoreErrorDisplay : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(CoreErrorDisplay, MatchesTheFixedText) { EXPECT_EQ(GetParam().error.display(), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Texts, CoreErrorDisplay,
    ::testing::Values(
        DisplayCase{"api", CoreError::Api{404, "no such market"}, "API error: 404 - no such market"},
        DisplayCase{"api_empty", CoreError::Api{500, ""}, "API error: 500 - "},
        DisplayCase{"auth", CoreError::Authentication{"bad key"}, "Authentication failed: bad key"},
        DisplayCase{"validation", CoreError::Validation{""}, "Validation error: "},
        DisplayCase{"rate", CoreError::RateLimit{"slow down"}, "Rate limit exceeded: slow down"},
        DisplayCase{"timeout", CoreError::Timeout{}, "Request timeout"},
        DisplayCase{"builder", HttpError{HttpError::Kind::Builder, "", 0, "x"}, "Network error: builder error"},
        DisplayCase{"sending", HttpError{HttpError::Kind::Request, "http://h/a?b=1", 28, "Operation timed out"},
                    "Network error: error sending request for url (http://h/a?b=1)"},
        DisplayCase{"json_positioned", json::Error{"trailing characters", 1, 5},
                    "Serialization error: trailing characters at line 1 column 5"},
        DisplayCase{"json_unpositioned", json::Error{"invalid value", 0, 0}, "Serialization error: invalid value"},
        DisplayCase{"url", UrlErrorKind::RelativeUrlWithoutBase, "URL error: relative URL without a base"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CoreError, UrlKindTextsInParserOrder) {
  // Indexed by the enumerator's value: reordering UrlErrorKind, or inserting into it, shifts the
  // texts and fails here. The host text has a typographic apostrophe, which a plain one would not
  // match.
  const char* texts[] = {"empty host",
                         "invalid international domain name",
                         "invalid port number",
                         "invalid IPv4 address",
                         "invalid IPv6 address",
                         "invalid domain character",
                         "relative URL without a base",
                         "relative URL with a cannot-be-a-base base",
                         "a cannot-be-a-base URL doesn\u2019t have a host to set",
                         "URLs more than 4 GB are not supported"};
  // The bound must match the array's length, since a larger one would read past its end.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(url_error_text(static_cast<UrlErrorKind>(i)), texts[i]) << i;
}

TEST(CoreError, TimeoutTextNeverSaysTimeout) {
  // The Python layer classifies by words; a client-side timeout is a network error.
  HttpError e{HttpError::Kind::Request, "http://h/", 28, "Operation timed out after 300 milliseconds"};
  // The fact stays available to callers through `timed_out()`; only the wording hides it.
  EXPECT_TRUE(e.timed_out());
  const std::string text = CoreError(e).display();
  // Leaving out the first letter catches both "Timeout" and "timeout".
  EXPECT_EQ(text.find("imeout"), std::string::npos) << text;
}

TEST(CoreError, DebugForms) {
  // The message holds real quotes and a real newline; the raw string on the right expects them
  // escaped, the newline as a backslash and an n.
  EXPECT_EQ(CoreError(CoreError::Api{404, "a \"b\"\n"}).debug(), R"(Api { status: 404, message: "a \"b\"\n" })");
  EXPECT_EQ(CoreError(CoreError::Authentication{"x"}).debug(), R"(Authentication("x"))");
  EXPECT_EQ(CoreError(CoreError::Timeout{}).debug(), "Timeout");
  EXPECT_EQ(CoreError(UrlErrorKind::EmptyHost).debug(), "Url(EmptyHost)");
  // Only the variant's prefix is fixed, not the form of what it wraps.
  EXPECT_TRUE(CoreError(HttpError{}).debug().starts_with("Network("));
}

struct StatusCase {
  const char* name;
  std::uint16_t status;
  std::string body;
  CoreError expected;
};

class FromStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(FromStatus, BuildsTheError) {
  const auto& c = GetParam();
  // The second call runs only on failure, to name the error actually built.
  EXPECT_EQ(core_error_from_status(c.status, c.body), c.expected) << core_error_from_status(c.status, c.body).debug();
}

// The status picks the kind: 400 gives Validation, 401 and 403 Authentication, 408 Timeout, 429
// RateLimit, and the other statuses here Api. A string "error" member supplies the message ahead
// of "message". When "error" is present but not a string, "message" is not tried and the whole
// body is kept, as it is for a body that is not one JSON object.
INSTANTIATE_TEST_SUITE_P(
    Bodies, FromStatus,
    ::testing::Values(
        StatusCase{"error_member", 400, R"({"error":"bad limit"})", CoreError::Validation{"bad limit"}},
        StatusCase{"plain_text", 404, "<html>nope</html>", CoreError::Api{404, "<html>nope</html>"}},
        StatusCase{"message_only", 403, R"({"message":"forbidden"})", CoreError::Authentication{"forbidden"}},
        StatusCase{"unauthorized", 401, "", CoreError::Authentication{""}},
        StatusCase{"timeout_drops_body", 408, R"({"error":"x"})", CoreError::Timeout{}},
        StatusCase{"error_wins", 429, R"({"message":"m","error":"e"})", CoreError::RateLimit{"e"}},
        StatusCase{"error_not_string", 500, R"({"error":{"a":1},"message":"m"})",
                   CoreError::Api{500, R"({"error":{"a":1},"message":"m"})"}},
        StatusCase{"error_null", 500, R"({"error":null,"message":"m"})",
                   CoreError::Api{500, R"({"error":null,"message":"m"})"}},
        StatusCase{"array", 502, R"(["error"])", CoreError::Api{502, R"(["error"])"}},
        StatusCase{"trailing_text", 502, R"({"error":"e"} x)", CoreError::Api{502, R"({"error":"e"} x)"}},
        StatusCase{"whitespace_around", 400, " \n{\"error\":\"e\"}\r\n\t", CoreError::Validation{"e"}},
        StatusCase{"escapes_resolved", 400, R"({"error":"a\"b\u00e9"})", CoreError::Validation{"a\"b\u00e9"}},
        StatusCase{"empty_body", 500, "", CoreError::Api{500, ""}},
        StatusCase{"payment_required", 402, "x", CoreError::Api{402, "x"}},
        StatusCase{"conflict", 409, "x", CoreError::Api{409, "x"}},
        StatusCase{"neither_member", 400, R"({"detail":"d"})", CoreError::Validation{R"({"detail":"d"})"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrane::core

namespace veltrane::core {
namespace {
TEST(CoreError, AVeryLongUrlIsCutShortInTexts) {
  const std::string url = "http://h.example/p?q=" + std::string(1'000'000, 'y');
  const HttpError e{HttpError::Kind::Request, url, 0, ""};
  const std::string text = CoreError(e).display();
  EXPECT_LT(text.size(), 1100u);
  EXPECT_TRUE(text.starts_with("Network error: error sending request for url (http://h.example/p?q=yyy"));
  // The count is of the full URL: 21 bytes of prefix and 1,000,000 of filler give "... (1000021
  // bytes))", whose last parenthesis closes the one opened before the URL.
  EXPECT_TRUE(text.ends_with("... (" + std::to_string(url.size()) + " bytes))"));
  EXPECT_LT(e.debug().size(), 1200u);
  // Ordinary URLs are shown whole.
  EXPECT_EQ(HttpError({HttpError::Kind::Builder, "http://h.example/a", 0, ""}).text(),
            "builder error for url (http://h.example/a)");
}
}  // namespace
}  // namespace veltrane::core
