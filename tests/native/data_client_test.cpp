// The trading-data client: its defaults, its three hosts sharing one pool,
// one set of quotas and one set of permits, and its quota table.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "data/client.hpp"

namespace veltrane::data {
namespace {

using core::Method;
using std::chrono::nanoseconds;

// The default settings with the main host moved to loopback; the other two hosts keep their
// defaults unless a test sets them. The tests only build clients and look at them, so nothing has
// to listen on the port.
DataClientConfig local_config() {
  DataClientConfig c = data_client_default_config();
  c.base_url = "http://127.0.0.1:9/";
  return c;
}

TEST(DataClient, DefaultsAreTheServiceSettings) {
  const DataClientConfig config = data_client_default_config();
  // Retry and the permit count are left unset in the configuration and get their values during the
  // build: the checks below find four permits and the policy {500, 10000, 3}. Code that reads the
  // configuration must therefore not take an empty field to mean that there is no limit or no
  // retry.
  EXPECT_FALSE(config.retry.has_value());
  EXPECT_FALSE(config.max_concurrent.has_value());
  EXPECT_EQ(config.base_url, "https://data.veltrane.invalid");
  EXPECT_EQ(config.timeout_ms, 30000u);
  EXPECT_EQ(config.pool_size, 10u);

  auto c = build_data_client(data_client_default_config());
  ASSERT_TRUE(c.has_value()) << c.error().display();
  // Calling `rfind` with position 0 can match only at the start, so a result of 0 means that the
  // text begins with the given URL. A prefix is enough because the parsed form may add to what was
  // given, such as a final slash.
  EXPECT_EQ(c->main_client.base_url().text().rfind("https://data.veltrane.invalid", 0), 0u);
  EXPECT_EQ(c->pnl_client.base_url().text().rfind(kDefaultPnlBaseUrl, 0), 0u);
  EXPECT_EQ(c->leaderboard_client.base_url().text().rfind(kDefaultLeaderboardBaseUrl, 0), 0u);
  // The semaphore is tested for null before it is used on the next line, and so is the rate
  // limiter further down.
  ASSERT_TRUE(c->main_client.semaphore());
  EXPECT_EQ(c->main_client.semaphore()->available(), 4u);
  EXPECT_EQ(c->main_client.retry(), (core::RetryPolicy{500, 10000, 3}));
  EXPECT_EQ(c->main_client.transport()->config().timeout_ms, 30000u);
  EXPECT_EQ(c->main_client.transport()->config().pool_size, 10u);
  ASSERT_TRUE(c->main_client.rate_limiter());
  // A new limiter starts without a pause in force.
  EXPECT_FALSE(c->main_client.rate_limiter()->pause_until().has_value());
}

TEST(DataClient, ThreeHostsShareOnePoolOneLimiterAndOneSetOfPermits) {
  DataClientConfig config = local_config();
  config.pnl_base_url = "http://127.0.0.2:9/pnl";
  config.leaderboard_base_url = "http://127.0.0.3:9/";
  auto c = build_data_client(std::move(config));
  ASSERT_TRUE(c.has_value()) << c.error().display();
  // The first three comparisons are between pointers, so they demand the very same object and not
  // merely equal settings. With separate objects, each host would have quotas and permits of its
  // own, and the three together could exceed the limits. The retry policy is compared by value.
  for (const core::HttpClient* other : {&c->pnl_client, &c->leaderboard_client}) {
    EXPECT_EQ(other->transport(), c->main_client.transport());
    EXPECT_EQ(other->rate_limiter(), c->main_client.rate_limiter());
    EXPECT_EQ(other->semaphore(), c->main_client.semaphore());
    EXPECT_EQ(other->retry(), c->main_client.retry());
  }
  // A base URL with a path keeps it as given, with no slash added at the end.
  EXPECT_EQ(c->pnl_client.base_url().text(), "http://127.0.0.2:9/pnl");
  EXPECT_EQ(c->leaderboard_client.base_url().text(), "http://127.0.0.3:9/");

  // Another root shares nothing with this one.
  auto d = build_data_client(local_config());
  ASSERT_TRUE(d.has_value());
  EXPECT_NE(d->main_client.transport(), c->main_client.transport());
  EXPECT_NE(d->main_client.rate_limiter(), c->main_client.rate_limiter());
  EXPECT_NE(d->main_client.semaphore(), c->main_client.semaphore());
}

TEST(DataClient, TakesTheGivenSettingsUnchecked) {
  DataClientConfig config = local_config();
  // Zero is passed on as it is, with no error and no replacement by a default, so a caller that
  // needs a usable timeout or pool size must check it before the build.
  config.timeout_ms = 0;
  config.pool_size = 0;
  config.max_concurrent = 1;
  config.retry = core::RetryPolicy{1, 2, 0};
  auto c = build_data_client(std::move(config));
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(c->main_client.transport()->config().timeout_ms, 0u);
  EXPECT_EQ(c->main_client.transport()->config().pool_size, 0u);
  EXPECT_EQ(c->main_client.semaphore()->available(), 1u);
  // Read from the leaderboard client to show that a given policy reaches the other hosts as well
  // as the main one.
  EXPECT_EQ(c->leaderboard_client.retry(), (core::RetryPolicy{1, 2, 0}));
}

// A null URL means that the default stays in place, which is different from an empty string, a
// value to be tried. Each case spoils one URL, so the error can only come from that host.
struct BadUrlCase {
  const char* name;
  const char* base_url;
  const char* pnl_base_url;
  const char* leaderboard_base_url;
  const char* display;
};

// Lets GoogleTest print a failing parameter by its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const BadUrlCase& c) { return os << c.name; }

class DataClientBadUrl : public ::testing::TestWithParam<BadUrlCase> {};

TEST_P(DataClientBadUrl, IsRefusedAsCoreUrlWithTheParserText) {
  const BadUrlCase& c = GetParam();
  DataClientConfig config = data_client_default_config();
  // This tests the pointer and not the text, so the `empty` case does replace the default with "".
  // It also keeps a null pointer from being assigned to a string, which is undefined.
  if (c.base_url) config.base_url = c.base_url;
  if (c.pnl_base_url) config.pnl_base_url = c.pnl_base_url;
  if (c.leaderboard_base_url) config.leaderboard_base_url = c.leaderboard_base_url;
  auto built = build_data_client(std::move(config));
  ASSERT_FALSE(built.has_value());
  // The kind must be settled before the next line, because `core()` gives a null pointer for an
  // error of another kind.
  ASSERT_EQ(built.error().kind(), DataError::Kind::Core);
  EXPECT_EQ(built.error().core()->kind(), core::CoreError::Kind::Url);
  EXPECT_EQ(built.error().display(), c.display);
}

// All three URLs are parsed during the build, so a bad secondary host makes the whole build fail
// rather than a later request. Port 99999 is refused because ports end at 65535.
INSTANTIATE_TEST_SUITE_P(
    Texts, DataClientBadUrl,
    ::testing::Values(
        BadUrlCase{"bare_host", "data.example", nullptr, nullptr,
                   "URL error: relative URL without a base"},
        BadUrlCase{"empty", "", nullptr, nullptr, "URL error: relative URL without a base"},
        BadUrlCase{"no_host", "https://", nullptr, nullptr, "URL error: empty host"},
        BadUrlCase{"bad_port", "http://h:99999", nullptr, nullptr, "URL error: invalid port number"},
        BadUrlCase{"bad_pnl_host", nullptr, "pnl", nullptr, "URL error: relative URL without a base"},
        BadUrlCase{"bad_leaderboard_host", nullptr, nullptr, "https://",
                   "URL error: empty host"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DataClient, AcceptsABaseUrlWithAPathOfItsOwn) {
  DataClientConfig config = data_client_default_config();
  config.base_url = "https://h.example/api/";
  auto c = build_data_client(std::move(config));
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(c->main_client.base_url().text(), "https://h.example/api/");
}

// ---- quotas -------------------------------------------------------------------------

struct RuleRow {
  std::string_view path;
  std::uint32_t limit;
  // The expected gap between two requests, in nanoseconds. The values in the table equal ten
  // seconds divided by nine tenths of the limit less one, with the fraction dropped: a limit of
  // 150 gives 10,000,000,000 / 134 = 74,626,865, and a limit of 100 gives 10,000,000,000 / 89 =
  // 112,359,550.
  std::int64_t interval_ns;
};

TEST(DataQuotas, ElevenRulesInOrderEachOneWindowOfTenSeconds) {
  const auto limiter = make_data_rate_limiter();
  // 1000 per 10 s: ten seconds over 899.
  EXPECT_EQ(limiter->global().interval(), nanoseconds(11'123'470));
  EXPECT_EQ(limiter->global().burst(), 1u);
  // The order is part of what is tested, because the first matching rule wins.
  // `/v2/positions/combos` has to stand before `/v2/positions`, or the shorter path would catch
  // its requests and hold them to 200 instead of 400.
  const RuleRow expected[] = {
      {"/closed-positions", 150, 74'626'865}, {"/positions", 150, 74'626'865},
      {"/trades", 200, 55'865'921},           {"/user-pnl", 200, 55'865'921},
      {"/v2/positions/combos", 400, 27'855'153}, {"/v2/positions", 200, 55'865'921},
      {"/v2/trades", 200, 55'865'921},        {"/v2/activity", 400, 27'855'153},
      {"/v2/user-pnl", 400, 27'855'153},      {"/v2/holders", 400, 27'855'153},
      {"/", 100, 112'359'550},
  };
  const auto& rules = limiter->rules();
  // Has to be an ASSERT: with more rules than rows, the loop would read past the end of
  // `expected`.
  ASSERT_EQ(rules.size(), std::size(expected));
  for (std::size_t i = 0; i < rules.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(rules[i].path, expected[i].path);
    EXPECT_FALSE(rules[i].exact);
    EXPECT_FALSE(rules[i].method.has_value());
    ASSERT_EQ(rules[i].limiters.size(), 1u);
    EXPECT_EQ(rules[i].limiters[0]->limit, expected[i].limit);
    EXPECT_EQ(rules[i].limiters[0]->window, std::chrono::seconds(10));
    EXPECT_EQ(rules[i].limiters[0]->limiter.interval(), nanoseconds(expected[i].interval_ns));
  }
  // Every call builds limiters of its own, so two roots do not use up each other's quota.
  EXPECT_NE(make_data_rate_limiter()->rules()[0].limiters[0], rules[0].limiters[0]);
}

struct MatchCase {
  const char* path;
  int rule;  // 1-based position in the table; 0 = only the global quota
};

std::ostream& operator<<(std::ostream& os, const MatchCase& c) { return os << c.path; }

class DataQuotaMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(DataQuotaMatch, FirstRuleByPathPrefixWhateverTheMethod) {
  // Built once and kept for all parameters, since matching a path is only a lookup.
  static const auto limiter = make_data_rate_limiter();
  const MatchCase& c = GetParam();
  for (std::optional<Method> method : {std::optional<Method>(Method::Get), std::optional<Method>()}) {
    const core::RouteRule* rule = limiter->match(c.path, method);
    // The match points into the rule vector, so subtracting the start gives its offset, and adding
    // one leaves 0 free for no match. `/v2/positions/closed` finds the entry at offset 5 and
    // yields 6.
    const int index = rule ? static_cast<int>(rule - limiter->rules().data()) + 1 : 0;
    EXPECT_EQ(index, c.rule) << c.path;
  }
}

// A prefix counts only up to a boundary: `/positions?user=x` and `/v2/positions/closed` match,
// while `/positionsx` does not. The rule for `/` matches that path alone and is no catch-all, as
// the zeros for paths such as `/activity` show.
INSTANTIATE_TEST_SUITE_P(
    Paths, DataQuotaMatch,
    ::testing::Values(MatchCase{"/closed-positions", 1}, MatchCase{"/positions", 2},
                      MatchCase{"/positions?user=x", 2}, MatchCase{"/trades", 3},
                      MatchCase{"/user-pnl", 4}, MatchCase{"/v2/positions/combos", 5},
                      MatchCase{"/v2/positions/combos/x", 5}, MatchCase{"/v2/positions", 6},
                      MatchCase{"/v2/positions/closed", 6}, MatchCase{"/v2/trades", 7},
                      MatchCase{"/v2/activity", 8}, MatchCase{"/v2/user-pnl", 9},
                      MatchCase{"/v2/holders", 10}, MatchCase{"/", 11},
                      // Held by the global quota alone.
                      MatchCase{"/activity", 0}, MatchCase{"/holders", 0}, MatchCase{"/oi", 0},
                      MatchCase{"/value", 0}, MatchCase{"/traded", 0},
                      MatchCase{"/live-volume", 0}, MatchCase{"/v1/leaderboard", 0},
                      MatchCase{"/v1/builders/leaderboard", 0},
                      MatchCase{"/v1/builders/volume", 0}, MatchCase{"/positionsx", 0}));

}  // namespace
}  // namespace veltrane::data
