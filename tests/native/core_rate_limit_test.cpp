/*
 * Checks the rate limiter from its arithmetic up to the coroutine that callers await. Tables pin
 * how a quota becomes a spacing between requests and how a rule matches a path and method; the
 * Gcra tests pass in their own time points, so they need no sleeping. The last tests run
 * wait_rate_limits on the real clock, where a pause is waited out before the global limiter is
 * drawn from. Lower bounds there show that a wait happened, upper bounds that there was none or
 * that it was cut short.
 */
#include <gtest/gtest.h>

#include "core/rate_limit.hpp"
#include "core_test_util.hpp"

namespace veltrane::core {
namespace {

using namespace std::chrono_literals;
using testing::run_sync;

struct IntervalCase {
  std::uint32_t limit;
  std::chrono::nanoseconds window;
  std::int64_t ns;
};

class QuotaInterval : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(QuotaInterval, Computes) {
  EXPECT_EQ(quota_interval(GetParam().limit, GetParam().window).count(), GetParam().ns);
}

// The expected values are the window divided by nine tenths of the limit, rounded down, less one,
// but at least one. For 125 in 10 s that is 112 - 1 = 111 requests, so 90090090 ns after
// truncation. Limits 3, 2, 1 and 0 come out as one request per window, which also avoids a
// division by zero.
INSTANTIATE_TEST_SUITE_P(Quotas, QuotaInterval,
                         ::testing::Values(IntervalCase{9000, 10s, 1234720}, IntervalCase{4000, 10s, 2778549},
                                           IntervalCase{1000, 10s, 11123470}, IntervalCase{900, 10s, 12360939},
                                           IntervalCase{125, 10s, 90090090}, IntervalCase{10, 10s, 1250000000},
                                           IntervalCase{3, 10s, 10000000000}, IntervalCase{2, 10s, 10000000000},
                                           IntervalCase{1, 10s, 10000000000}, IntervalCase{0, 10s, 10000000000},
                                           IntervalCase{100, 600s, 6741573033}));

TEST(WindowLimiter, ZeroIntervalIsFatal) {
  // One nanosecond shared by 89 requests truncates to a zero interval, which would space nothing,
  // so construction throws.
  EXPECT_THROW(window_limiter_new(100, 1ns), std::logic_error);
  auto w = window_limiter_new(100, 10s);
  EXPECT_EQ(w->limit, 100u);
  EXPECT_EQ(w->window, 10s);
}

TEST(Gcra, AWindowAdmitsTheEffectiveCount) {
  // 10 per second: effective 9, one at the start and one per 125 ms.
  GcraLimiter g(quota_interval(10, 1s), 1);
  const auto t0 = Clock::now();
  int admitted = 0;
  for (int ms = 0; ms <= 1000; ++ms)
    if (!g.try_acquire(t0 + std::chrono::milliseconds(ms))) ++admitted;
  EXPECT_EQ(admitted, 9);
}

TEST(Gcra, EarlyRequestLearnsWhenItConforms) {
  GcraLimiter g(10ms, 1);
  const auto t0 = Clock::now();
  EXPECT_FALSE(g.try_acquire(t0).has_value());
  auto when = g.try_acquire(t0 + 3ms);
  ASSERT_TRUE(when.has_value());
  EXPECT_EQ(*when, t0 + 10ms);
  EXPECT_TRUE(g.try_acquire(t0 + 9ms).has_value());  // still early, nothing taken
  // Had either refusal moved the schedule on, this request would be refused too; the boundary
  // itself conforms.
  EXPECT_FALSE(g.try_acquire(t0 + 10ms).has_value());
}

TEST(Gcra, BatchesAgainstBurst) {
  // The Cancel bucket of the Standard tier: 80 per second, 120 deep.
  GcraLimiter g(12500000ns, 120);
  const auto t0 = Clock::now();
  // The outer error means the batch is larger than the burst, so waiting cannot help; an inner
  // time point means it can pass then.
  auto too_big = g.try_acquire_n(121, t0);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().burst, 120u);
  auto first = g.try_acquire_n(120, t0);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());  // a full bucket passes at once
  auto second = g.try_acquire_n(120, t0);
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(**second - t0, 1500ms);  // 120 tokens at 80 per second
  // One token needs one 12.5 ms interval. If the refused batch had been charged, the wait would be
  // 1512.5 ms.
  auto one = g.try_acquire_n(1, t0);
  EXPECT_EQ(**one - t0, 12500000ns);
}

struct MatchCase {
  const char* rule;
  bool exact;
  std::optional<Method> rule_method;
  const char* path;
  std::optional<Method> method;
  bool matches;
};

class RuleMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(RuleMatch, Decides) {
  const auto& c = GetParam();
  RouteRule rule{c.rule, c.exact, c.rule_method, {}};
  EXPECT_EQ(route_rule_matches(rule, c.path, c.method), c.matches) << c.rule << " vs " << c.path;
}

// A prefix must be followed by the end of the path, '/' or '?', so "/book" takes "/book/x" but not
// "/books". The same boundary keeps "/" from being a catch-all: "//x" matches, "/positions" does
// not. A rule with no method accepts Delete or none, but a Post rule refuses a request whose
// method is not given.
INSTANTIATE_TEST_SUITE_P(
    Rules, RuleMatch,
    ::testing::Values(MatchCase{"/book", false, {}, "/book", {}, true},
                      MatchCase{"/book", false, {}, "/book/x", {}, true},
                      MatchCase{"/book", false, {}, "/book?token_id=1", {}, true},
                      MatchCase{"/book", false, {}, "/books", {}, false},
                      MatchCase{"/book", false, {}, "/boo", {}, false},
                      MatchCase{"/", false, {}, "/", {}, true}, MatchCase{"/", false, {}, "//x", {}, true},
                      MatchCase{"/", false, {}, "/?a=1", {}, true},
                      MatchCase{"/", false, {}, "/positions", {}, false},
                      MatchCase{"/book", true, {}, "/book/x", {}, false},
                      MatchCase{"/book", true, {}, "/book", {}, true},
                      MatchCase{"/order", false, Method::Post, "/order", Method::Post, true},
                      MatchCase{"/order", false, Method::Post, "/order", Method::Get, false},
                      MatchCase{"/order", false, Method::Post, "/order", std::nullopt, false},
                      MatchCase{"/order", false, {}, "/order", Method::Delete, true}));

TEST(RateLimiter, FirstMatchingRuleWins) {
  std::vector<RouteRule> rules;
  // The longer path must come first: "/balance-allowance" also matches the update route by prefix
  // and would shadow it.
  rules.push_back(route_rule_one_window("/balance-allowance/update", std::nullopt, 100));
  rules.push_back(route_rule_one_window("/balance-allowance", std::nullopt, 200));
  RateLimiter limiter(1000, 10s, std::move(rules));
  EXPECT_EQ(limiter.match("/balance-allowance/update", std::nullopt), &limiter.rules()[0]);
  EXPECT_EQ(limiter.match("/balance-allowance", std::nullopt), &limiter.rules()[1]);
  EXPECT_EQ(limiter.match("/other", std::nullopt), nullptr);
}

TEST(WaitRateLimits, NoLimiterNeverDelays) {
  const auto t0 = Clock::now();
  run_sync(wait_rate_limits(nullptr, "/x", std::nullopt));
  EXPECT_LT(Clock::now() - t0, 50ms);
}

TEST(WaitRateLimits, PauseHoldsEveryRoute) {
  auto limiter = RateLimiter::create(100000, 10s, {});
  const auto until = Clock::now() + 300ms;
  limiter->raise_pause(until);
  run_sync(wait_rate_limits(limiter, "/a", std::nullopt));
  EXPECT_GE(Clock::now(), until);
  run_sync(wait_rate_limits(limiter, "/b?x=1", Method::Get));  // past pause: at once
  EXPECT_LT(Clock::now() - until, 200ms);
}

TEST(WaitRateLimits, RulesSharingAWindowDrawFromOneBudget) {
  auto shared = window_limiter_new(10, 800ms);  // one per 100 ms
  std::vector<RouteRule> rules{RouteRule{"/a", false, std::nullopt, {shared}},
                               RouteRule{"/b", false, std::nullopt, {shared}}};
  auto limiter = RateLimiter::create(100000, 10s, std::move(rules));
  const auto t0 = Clock::now();
  // The limiter is a by-value parameter, so the coroutine frame keeps a share of it across
  // suspensions.
  run_sync([](std::shared_ptr<RateLimiter> l) -> boost::asio::awaitable<void> {
    co_await wait_rate_limits(l, "/a", std::nullopt);
    co_await wait_rate_limits(l, "/b", std::nullopt);
    co_await wait_rate_limits(l, "/a/x", std::nullopt);
  }(limiter));
  // On a shared window the third draw conforms 200 ms after the first, and 5 ms is tolerance. With
  // separate windows it would be only the second on "/a" and pass after 100 ms.
  EXPECT_GE(Clock::now() - t0, 195ms);
}

TEST(WaitRateLimits, CancelledWaitLeavesNoTrace) {
  auto limiter = RateLimiter::create(100000, 10s, {});
  limiter->raise_pause(Clock::now() + 10s);
  boost::asio::io_context io;
  // Cancelling at 50 ms falls well inside the 10 s pause, so finishing under 2 s shows the sleep
  // was interrupted.
  auto outcome = testing::run_and_cancel(io, wait_rate_limits(limiter, "/a", std::nullopt), 50ms);
  EXPECT_TRUE(outcome.completed);
  EXPECT_TRUE(outcome.aborted);
  EXPECT_LT(outcome.took, 2s);
  // The global limiter was never reached, so its first cell is still free.
  EXPECT_FALSE(limiter->global().try_acquire().has_value());
}

}  // namespace
}  // namespace veltrane::core
