/*
 * Checks which quota rule a path and method fall under, how the rules share their limiters, and
 * what a built client holds. The route cases run through one rule table and compare the position
 * of the matched rule, so adding, removing or moving a rule shifts the expected numbers of those
 * after it. The later tests build their own limiters and clients and read the settings back,
 * without sending a request.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "clob/client.hpp"

namespace veltrane::clob {
namespace {

using core::Method;

struct RuleCase {
  const char* path;
  std::optional<Method> method;
  int rule;  // 1-based position in the table; 0 = only the global quota
};

class ClobRuleTable : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ClobRuleTable, FirstMatchingRule) {
  // Built once and shared by the parameterised cases, which only look rules up in it.
  static const auto limiter = make_clob_rate_limiter();
  const RuleCase& c = GetParam();
  const core::RouteRule* rule = limiter->match(c.path, c.method);
  // The match is a pointer into the rule array, so its distance from the first element plus one is
  // the position: the element at index 17 gives 18. No match gives null and so 0.
  const int index = rule ? static_cast<int>(rule - limiter->rules().data()) + 1 : 0;
  EXPECT_EQ(index, c.rule) << c.path;
}

// An absent method does not satisfy a method-bound rule: "/orders" has rules for GET, DELETE and
// POST, yet std::nullopt falls to 0. A query does not change the match, so "/book?token_id=1"
// lands on 18 like "/book", while "/books" has its own rule 19.
INSTANTIATE_TEST_SUITE_P(
    Routes, ClobRuleTable,
    ::testing::Values(
        // The routes this module sends.
        RuleCase{"/book", Method::Get, 18}, RuleCase{"/prices-history", Method::Get, 17},
        RuleCase{"/price", Method::Get, 20}, RuleCase{"/midpoint", Method::Get, 22},
        RuleCase{"/tick-size", Method::Get, 24}, RuleCase{"/neg-risk", Method::Get, 27},
        RuleCase{"/markets", Method::Get, 26}, RuleCase{"/markets/0xabc", Method::Get, 26},
        RuleCase{"/spread", Method::Get, 0}, RuleCase{"/fee-rate", Method::Get, 0},
        RuleCase{"/last-trade-price", Method::Get, 0}, RuleCase{"/time", Method::Get, 0},
        RuleCase{"/simplified-markets", Method::Get, 0},
        RuleCase{"/sampling-markets", Method::Get, 0},
        RuleCase{"/sampling-simplified-markets", Method::Get, 0},
        RuleCase{"/calculate-price", Method::Post, 0},
        // Method-bound rules and prefixes.
        RuleCase{"/orders", Method::Get, 11}, RuleCase{"/orders", Method::Delete, 6},
        RuleCase{"/orders", Method::Post, 5}, RuleCase{"/order", Method::Post, 3},
        RuleCase{"/order", Method::Delete, 4}, RuleCase{"/order/123", Method::Get, 12},
        RuleCase{"/orders", std::nullopt, 0}, RuleCase{"/books", Method::Get, 19},
        RuleCase{"/balance-allowance/update", Method::Get, 1},
        RuleCase{"/balance-allowance", Method::Get, 2},
        RuleCase{"/notifications", Method::Delete, 9}, RuleCase{"/trades", Method::Get, 10},
        RuleCase{"/data/orders", Method::Get, 13}, RuleCase{"/data/x", Method::Get, 15},
        RuleCase{"/prices", Method::Get, 21}, RuleCase{"/midpoints", Method::Get, 23},
        RuleCase{"/book?token_id=1", Method::Get, 18}));

TEST(ClobRuleTable, SharedBudgetsAndWindows) {
  const auto limiter = make_clob_rate_limiter();
  const auto& rules = limiter->rules();
  ASSERT_EQ(rules.size(), 27u);
  // Rules 9 to 12 draw on one budget A (900 per 10 s); rule 9 also on B (125).
  const auto& a = rules[8].limiters.at(0);
  EXPECT_EQ(a->limit, 900u);
  // Ten seconds in nanoseconds divided by 809 gives 12360939 once truncated, a wider spacing than
  // the 11111111 of a plain 900 per 10 s. For the budget of 125 the divisor is 111.
  EXPECT_EQ(a->limiter.interval().count(), 12360939);
  EXPECT_EQ(rules[8].limiters.at(1)->limiter.interval().count(), 90090090);
  // Indices 9 to 11 are rules 10 to 12. Comparing the pointers proves that they hold the same
  // limiter object, not just equal settings.
  for (int i : {9, 10, 11}) {
    ASSERT_EQ(rules[i].limiters.size(), 1u);
    EXPECT_EQ(rules[i].limiters[0], a);
  }
  // POST and DELETE on "/order" are metered apart, each in two windows.
  ASSERT_EQ(rules[2].limiters.size(), 2u);
  EXPECT_NE(rules[2].limiters[0], rules[3].limiters[0]);
  EXPECT_EQ(rules[2].limiters[1]->window, std::chrono::seconds(600));
  EXPECT_EQ(rules[2].limiters[1]->limit, 120000u);
  EXPECT_EQ(limiter->global().interval().count(), 1234720);
}

TEST(ClobClient, BuildsWithDefaultsAndGivenSettings) {
  auto c = build_clob_client();
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ((*c)->chain_id, 137u);
  EXPECT_EQ((*c)->client.base_url().text().rfind("https://clob.veltrane.invalid", 0), 0u);
  ASSERT_TRUE((*c)->signer_limit);
  EXPECT_EQ((*c)->signer_limit->tier(), core::SignerTier::Standard);
  EXPECT_EQ((*c)->client.semaphore()->available(), 8u);
  EXPECT_EQ((*c)->client.retry(), (core::RetryPolicy{500, 10000, 3}));

  // The three values are the base URL, the timeout in milliseconds and the pool size, in that
  // order.
  auto d = build_clob_client(ClobConfig{"http://127.0.0.1:9/", 1234, 2});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ((*d)->client.transport()->config().timeout_ms, 1234u);
  EXPECT_EQ((*d)->client.transport()->config().pool_size, 2u);
  // Two clients share no quotas.
  EXPECT_NE((*c)->client.rate_limiter(), (*d)->client.rate_limiter());
}

TEST(ClobClient, RefusesABaseUrlThatDoesNotParse) {
  auto c = build_clob_client(ClobConfig{.base_url = "/relative"});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().display(), "URL error: relative URL without a base");
}

}  // namespace
}  // namespace veltrane::clob
