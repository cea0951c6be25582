/*
 * Checks how a route row plus typed arguments becomes a request. A row fixes the method, the path
 * and the parameter names; build_request matches the arguments to it by position, and the tests
 * compare path, query and body with literal text. The rows are shared constants, and nothing is
 * sent. The last test calls the number formatter directly, since query values depend on its exact
 * digits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/route.hpp"
#include "core/send.hpp"

namespace veltrane::core {
namespace {

HttpClient client() {
  ClientConfig cfg;
  cfg.base_url = "https://h.example";
  return *http_client_new(cfg);
}

enum class Side { Buy, Sell };
constexpr std::string_view side_text(Side s) { return s == Side::Buy ? "BUY" : "SELL"; }

struct Nothing {};

// The order here is both the argument order of build_request and the order of the pairs in the
// URL. The optionals and the vector can be left empty; side is a plain value and must be given.
constexpr auto kList = route<Nothing>(
    Method::Get, "/markets", query<std::optional<std::uint32_t>>("limit"),
    query<std::vector<std::string>>("slug"), query<std::optional<bool>>("closed"),
    query<std::optional<double>>("liquidity_num_min"), query_as<Side, side_text>("side"));
constexpr auto kById = route<Nothing>(Method::Get, "/markets/{}/tags", segment("id"));
// Declared as token_id, side, amount, which is not alphabetical, so the body test can tell sorted
// keys from row order.
constexpr auto kQuote = route<Nothing>(Method::Post, "/calculate-price",
                                       member<std::string>("token_id"),
                                       member_as<Side, side_text>("side"),
                                       member<std::string>("amount"));

std::string url_of(const Request& r) {
  return request_url_with_query("https://h.example" + r.path, r);
}

TEST(Route, QueryPairsFollowTheRowAndSkipWhatIsAbsent) {
  auto r = build_request(kList, client(), std::optional<std::uint32_t>(5),
                         std::vector<std::string>{"a b", "c"}, std::optional<bool>(),
                         std::optional<double>(0.1), Side::Sell);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, Method::Get);
  EXPECT_EQ(url_of(*r),
            "https://h.example/markets?limit=5&slug=a+b&slug=c&liquidity_num_min=0.1&side=SELL");
  EXPECT_FALSE(r->body);

  // An optional holding false is present and gets written, while an empty optional or vector adds
  // no pair at all.
  auto none = build_request(kList, client(), std::optional<std::uint32_t>(),
                            std::vector<std::string>{}, std::optional<bool>(false),
                            std::optional<double>(), Side::Buy);
  ASSERT_TRUE(none);
  EXPECT_EQ(url_of(*none), "https://h.example/markets?closed=false&side=BUY");
}

TEST(Route, SegmentIsEscapedAndCannotClimb) {
  auto r = build_request(kById, client(), std::string("a/b?c"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "/markets/a%2Fb%3Fc/tags");
  // Neither has a character to escape, yet URL resolution reads them as steps: /markets/../tags
  // would mean /tags. Hence an error instead of a request.
  for (const char* bad : {".", ".."}) {
    auto refused = build_request(kById, client(), std::string(bad));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Validation error: id must not be \".\" or \"..\"");
  }
  // Dots inside a segment are plain text.
  EXPECT_EQ(build_request(kById, client(), std::string("..."))->path, "/markets/.../tags");
}

TEST(Route, MembersMakeASortedCompactBody) {
  auto r = build_request(kQuote, client(), std::string("t1"), Side::Buy, std::string("100"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, Method::Post);
  EXPECT_EQ(r->path, "/calculate-price");
  EXPECT_TRUE(r->query.empty());
  ASSERT_TRUE(r->body);
  EXPECT_EQ(*r->body, R"({"amount":"100","side":"BUY","token_id":"t1"})");
}

TEST(Route, FloatTextIsShortestWithoutExponent) {
  struct Case {
    double v;
    std::string text;
  };
  // The largest double is 1.7976931348623157e308: 17 digits, then 292 zeros to make 309 places.
  const Case cases[] = {
      {0.1, "0.1"}, {1.0, "1"}, {-2.5, "-2.5"}, {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"}, {123456.789, "123456.789"}, {0.0, "0"}, {-0.0, "-0"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      // Large whole numbers: the shortest digits, then zeros up to the
      // point, never the exact expansion of the double.
      {0x1p60 + 1, "1152921504606847000"},       // exactly 1152921504606846976
      {-0x1p60, "-1152921504606847000"},
      {1e23, "100000000000000000000000"},        // exactly 99999999999999991611392
      {9007199254740993.0, "9007199254740992"},  // 2^53 + 1 is 2^53: every digit is needed
      {1.2345678901234568e20, "123456789012345680000"},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"}};
  for (const Case& c : cases) EXPECT_EQ(query_text(c.v), c.text) << c.v;
  // Integers have to be formatted as integers: through a double the second value would round up to
  // 18446744073709551616.
  EXPECT_EQ(query_text(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(query_text(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
}

}  // namespace
}  // namespace veltrane::core
