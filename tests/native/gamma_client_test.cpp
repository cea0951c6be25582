// The catalogue client: its defaults, its settings and its quota table.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/route.hpp"
#include "gamma/api/comments.hpp"
#include "gamma/api/events.hpp"
#include "gamma/api/health.hpp"
#include "gamma/api/markets.hpp"
#include "gamma/api/profiles.hpp"
#include "gamma/api/search.hpp"
#include "gamma/api/series.hpp"
#include "gamma/api/sports.hpp"
#include "gamma/api/tags.hpp"
#include "gamma/client.hpp"

namespace veltrane::gamma {
namespace {

using core::Method;
using std::chrono::nanoseconds;

TEST(GammaClient, DefaultsAreTheServiceSettings) {
  auto c = new_gamma_client();
  ASSERT_TRUE(c.has_value()) << c.error().display();
  // rfind with start position 0 can match only at the beginning, so this tests a prefix and
  // tolerates text that follows, such as a slash added by URL parsing.
  EXPECT_EQ(c->base_url().text().rfind("https://gamma.veltrane.invalid", 0), 0u)
      << c->base_url().text();
  // ASSERT ends the test here on a null semaphore, before the next line dereferences it.
  ASSERT_TRUE(c->semaphore());
  EXPECT_EQ(c->semaphore()->available(), 4u);
  EXPECT_EQ(c->retry(), (core::RetryPolicy{500, 10000, 3}));
  EXPECT_EQ(c->transport()->config().timeout_ms, 30000u);
  EXPECT_EQ(c->transport()->config().pool_size, 10u);
  ASSERT_TRUE(c->rate_limiter());
  EXPECT_FALSE(c->rate_limiter()->pause_until().has_value());
}

TEST(GammaClient, TakesTheGivenSettingsAndSharesNothingWithAnotherClient) {
  // The test sends no request through these clients, so nothing has to listen at the address.
  auto a = new_gamma_client(GammaConfig{.base_url = "http://127.0.0.1:9/", .timeout_ms = 1234,
                                        .pool_size = 2});
  ASSERT_TRUE(a.has_value()) << a.error().display();
  EXPECT_EQ(a->transport()->config().timeout_ms, 1234u);
  EXPECT_EQ(a->transport()->config().pool_size, 2u);
  // max_concurrent was left out of the designated initialisers, so its default of 4 holds although
  // the neighbouring settings were given.
  EXPECT_EQ(a->semaphore()->available(), 4u);

  // Zero is passed on unchecked (a timeout of 0 is no timeout).
  auto b = new_gamma_client(GammaConfig{.base_url = "http://127.0.0.1:9/", .timeout_ms = 0,
                                        .pool_size = 0});
  ASSERT_TRUE(b.has_value()) << b.error().display();
  EXPECT_EQ(b->transport()->config().timeout_ms, 0u);

  // These compare the pointers, not the settings behind them. If two clients shared a limiter or
  // semaphore, requests of one would use up the quota or permits of the other.
  EXPECT_NE(a->rate_limiter(), b->rate_limiter());
  EXPECT_NE(a->semaphore(), b->semaphore());
  EXPECT_NE(a->transport(), b->transport());

  // A copy is the same client: same quotas, permits and pool.
  const core::HttpClient copy = *a;
  EXPECT_EQ(copy.rate_limiter(), a->rate_limiter());
  EXPECT_EQ(copy.semaphore(), a->semaphore());
}

TEST(GammaClient, PermitsAndRetryCanBeSetNatively) {
  // Only the named members are overridden. The values differ from the defaults of 4 permits and
  // {500, 10000, 3}, so a setting that was dropped on the way would show.
  auto c = new_gamma_client(GammaConfig{.base_url = "http://127.0.0.1:9/",
                                        .max_concurrent = 1,
                                        .retry = core::RetryPolicy{1, 2, 0}});
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(c->semaphore()->available(), 1u);
  EXPECT_EQ(c->retry(), (core::RetryPolicy{1, 2, 0}));
}

struct BadUrlCase {
  const char* base_url;
  const char* display;
};

class GammaClientBaseUrl : public ::testing::TestWithParam<BadUrlCase> {};

TEST_P(GammaClientBaseUrl, IsRefusedWithTheParserText) {
  // A bad address has to surface when the client is built, as an error value, before a request
  // exists.
  auto c = new_gamma_client(GammaConfig{.base_url = GetParam().base_url});
  ASSERT_FALSE(c.has_value()) << GetParam().base_url;
  EXPECT_EQ(c.error().kind(), core::CoreError::Kind::Url);
  EXPECT_EQ(c.error().display(), GetParam().display);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, GammaClientBaseUrl,
    ::testing::Values(BadUrlCase{"", "URL error: relative URL without a base"},
                      BadUrlCase{"/relative", "URL error: relative URL without a base"},
                      BadUrlCase{"https://", "URL error: empty host"},
                      BadUrlCase{"http://h:99999", "URL error: invalid port number"}));

TEST(GammaClient, AcceptsABaseUrlWithAPathOrAnotherScheme) {
  for (const char* url : {"https://h.example/base/path?x=1", "ftp://h.example", "http://h.example"}) {
    auto c = new_gamma_client(GammaConfig{.base_url = url});
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a result that holds a client.
    EXPECT_TRUE(c.has_value()) << url << ": " << c.error().display();
  }
}

// ---- quotas ---------------------------------------------------------------------

struct RuleRow {
  std::string_view path;
  std::uint32_t limit;
  // The expected values equal ten seconds divided by nine tenths of the limit less one, rounded
  // down. For a limit of 200 that is 10,000,000,000 / 179 = 55,865,921 ns; for 100 it is
  // 10,000,000,000 / 89 = 112,359,550 ns.
  std::int64_t interval_ns;
};

TEST(GammaQuotas, SixRulesInOrderEachOneWindowOfTenSeconds) {
  const auto limiter = make_gamma_rate_limiter();
  EXPECT_EQ(limiter->global().interval(), nanoseconds(2'778'549));
  EXPECT_EQ(limiter->global().burst(), 1u);
  const RuleRow expected[] = {
      {"/comments", 200, 55'865'921}, {"/tags", 200, 55'865'921},
      {"/markets", 300, 37'174'721},  {"/public-search", 350, 31'847'133},
      {"/events", 500, 22'271'714},   {"/status", 100, 112'359'550},
  };
  const auto& rules = limiter->rules();
  // Must stop the test on a mismatch, because the loop runs over the rules and indexes the
  // expected rows with the same i.
  ASSERT_EQ(rules.size(), std::size(expected));
  for (std::size_t i = 0; i < rules.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(rules[i].path, expected[i].path);
    // A rule that is not exact also covers the paths below its own, and one without a method
    // covers them all; GammaQuotaMatch exercises both properties.
    EXPECT_FALSE(rules[i].exact);
    EXPECT_FALSE(rules[i].method.has_value());
    ASSERT_EQ(rules[i].limiters.size(), 1u);
    EXPECT_EQ(rules[i].limiters[0]->limit, expected[i].limit);
    EXPECT_EQ(rules[i].limiters[0]->window, std::chrono::seconds(10));
    EXPECT_EQ(rules[i].limiters[0]->limiter.interval(), nanoseconds(expected[i].interval_ns));
    EXPECT_EQ(rules[i].limiters[0]->limiter.burst(), 1u);
  }
  // Each rule has a limiter of its own (the two 200s are separate budgets).
  EXPECT_NE(rules[0].limiters[0], rules[1].limiters[0]);
  // Two limiters are independent.
  EXPECT_NE(make_gamma_rate_limiter()->rules()[0].limiters[0], rules[0].limiters[0]);
}

struct MatchCase {
  const char* path;
  int rule;  // 1-based position in the table; 0 = only the global quota
};

class GammaQuotaMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(GammaQuotaMatch, FirstRuleByPathPrefixWhateverTheMethod) {
  // Built once and reused by the parameterised cases; matching changes nothing that a later case
  // looks at.
  static const auto limiter = make_gamma_rate_limiter();
  const MatchCase& c = GetParam();
  for (std::optional<Method> method :
       {std::optional<Method>(Method::Get), std::optional<Method>(Method::Post),
        std::optional<Method>(Method::Delete), std::optional<Method>()}) {
    const core::RouteRule* rule = limiter->match(c.path, method);
    // match returns a pointer into the rules vector, so subtracting the vector's start gives the
    // 0-based index. A null result becomes 0 and the first rule becomes 1: `/events/1` sits at
    // offset 4 and yields 5.
    const int index = rule ? static_cast<int>(rule - limiter->rules().data()) + 1 : 0;
    EXPECT_EQ(index, c.rule) << c.path;
  }
}

// The start of the path decides, not later segments: `/events/1/comments/count` falls under events
// (5), not comments (1), and `/markets/12/tags` under markets (3). A question mark ends a segment
// as a slash does, so `/markets?limit=1` still matches. Letter case counts.
INSTANTIATE_TEST_SUITE_P(
    Paths, GammaQuotaMatch,
    ::testing::Values(
        MatchCase{"/comments", 1}, MatchCase{"/comments/5", 1},
        MatchCase{"/comments/user_address/0xab", 1}, MatchCase{"/tags", 2},
        MatchCase{"/tags/7", 2}, MatchCase{"/tags/slug/x/related-tags", 2},
        MatchCase{"/markets", 3}, MatchCase{"/markets/12/tags", 3},
        MatchCase{"/markets/slug/a", 3}, MatchCase{"/markets?limit=1", 3},
        MatchCase{"/public-search", 4}, MatchCase{"/events", 5},
        MatchCase{"/events/1/comments/count", 5}, MatchCase{"/events/1/tweet-count", 5},
        MatchCase{"/status", 6}, MatchCase{"/series", 0}, MatchCase{"/series/1", 0},
        MatchCase{"/sports", 0}, MatchCase{"/sports/market-types", 0}, MatchCase{"/teams", 0},
        MatchCase{"/public-profile", 0}, MatchCase{"/", 0},
        // A prefix must end at a segment boundary.
        MatchCase{"/tagsx", 0}, MatchCase{"/statuses", 0}, MatchCase{"/market", 0},
        MatchCase{"/Markets", 0}));

// Every route row lands on the quota its path family names.
struct RowRule {
  const char* name;
  // Type erasure lets rows whose routes take different argument lists share one array. The result
  // may be an error, which the loop checks before reading the request.
  std::function<std::expected<core::Request, core::CoreError>(const core::HttpClient&)> build;
  int rule;
};

TEST(GammaQuotas, EveryRouteRowMeetsItsFamilysRule) {
  const auto client = *new_gamma_client(GammaConfig{.base_url = "http://127.0.0.1:9/"});
  // s gives the routes an owned string from a literal; n fills the optional arguments that a row
  // leaves out.
  const auto s = [](const char* v) { return std::string(v); };
  const auto n = std::nullopt;
  const RowRule rows[] = {
      {"market", [&](auto& c) { return core::build_request(routes::kMarket, c, s("1"), n); }, 3},
      {"market tags", [&](auto& c) { return core::build_request(routes::kMarketTags, c, s("1")); }, 3},
      {"event count", [&](auto& c) { return core::build_request(routes::kEventCommentCount, c, s("1")); }, 5},
      {"event tags", [&](auto& c) { return core::build_request(routes::kEventTags, c, s("1")); }, 5},
      {"related", [&](auto& c) { return core::build_request(routes::kRelatedTagsBySlug, c, s("x"), n, n); }, 2},
      {"comments by user", [&](auto& c) { return core::build_request(routes::kCommentsByUser, c, s("0x")); }, 1},
      {"search", [&](auto& c) { return core::build_request(routes::kPublicSearch, c, s("q"), n, n, n, n, n, n, n, n, n); }, 4},
      {"series", [&](auto& c) { return core::build_request(routes::kSeries, c, s("1"), n); }, 0},
      {"sports", [&](auto& c) { return core::build_request(routes::kSports, c); }, 0},
      {"market types", [&](auto& c) { return core::build_request(routes::kSportsMarketTypes, c); }, 0},
      {"teams", [&](auto& c) { return core::build_request(routes::kTeams, c, n, n, n, n, n, n, n); }, 0},
      {"profile", [&](auto& c) { return core::build_request(routes::kPublicProfile, c, s("0x")); }, 0},
  };
  for (const RowRule& row : rows) {
    auto r = row.build(client);
    ASSERT_TRUE(r.has_value()) << row.name;
    // Matching the path and method of the built request covers the text the route really composes,
    // with its arguments filled in, rather than a path typed by hand.
    const core::RouteRule* rule = client.rate_limiter()->match(r->path, r->method);
    const int index = rule ? static_cast<int>(rule - client.rate_limiter()->rules().data()) + 1 : 0;
    EXPECT_EQ(index, row.rule) << row.name << " " << r->path;
  }
  // The status path is matched directly, without a built request, and identified by the rule's
  // path instead of its position.
  const core::RouteRule* status = client.rate_limiter()->match(kStatusPath, Method::Get);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->path, "/status");
}

}  // namespace
}  // namespace veltrane::gamma
