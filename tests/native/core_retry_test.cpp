/*
 * Checks how long to wait after a response that asks the caller to slow down. The functions ending
 * in with_factor take the jitter as an argument, so their results are compared exactly, while
 * retry_delay and pause_after_429 draw it themselves and are held to ranges. A retry delay is
 * returned to one caller; a pause is stored in the RateLimiter as a deadline. Jitter comes from a
 * generator that a thread can seed for itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "core/retry.hpp"

namespace veltrane::core {
namespace {

using std::chrono::milliseconds;
// Base delay 500 ms, cap 10000 ms, at most three retries.
constexpr RetryPolicy kPolicy{500, 10000, 3};

struct DelayCase {
  const char* name;
  RetryPolicy policy;
  std::uint16_t status;
  std::uint32_t attempt;
  std::optional<std::string_view> retry_after;
  double factor;
  std::optional<std::int64_t> ms;  // none = no retry
};

class RetryDelay : public ::testing::TestWithParam<DelayCase> {};

TEST_P(RetryDelay, Decides) {
  const auto& c = GetParam();
  auto d = retry_delay_with_factor(c.policy, c.status, c.attempt, c.retry_after, c.factor);
  if (!c.ms) {
    EXPECT_FALSE(d.has_value()) << d->count();
  } else {
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->count(), *c.ms);
  }
}

// Jitter stays below 1.25, so this is its top end: 500 ms gives just under 625 and truncates to
// 624.
constexpr double kAlmost125 = 1.25 - 1e-12;

// Of these statuses, 429 and 425 lead to a retry. The backoff is base * 2^attempt * factor, as in
// 500 * 2 * 0.75 = 750; the longer of backoff and hint wins, then the cap applies. The hint is not
// jittered: "1.5" stays 1500 at factor 0.75. An unusable hint leaves the backoff. The exponent
// stops at ten, so attempt 30 with base 1 gives 1024, and a huge base saturates instead of
// wrapping. A zero result becomes 1 ms.
INSTANTIATE_TEST_SUITE_P(
    Cases, RetryDelay,
    ::testing::Values(
        DelayCase{"s503", kPolicy, 503, 0, std::nullopt, 1.0, std::nullopt},
        DelayCase{"s500", kPolicy, 500, 0, std::nullopt, 1.0, std::nullopt},
        DelayCase{"s502", kPolicy, 502, 0, std::nullopt, 1.0, std::nullopt},
        DelayCase{"s504", kPolicy, 504, 0, std::nullopt, 1.0, std::nullopt},
        DelayCase{"s200", kPolicy, 200, 0, std::nullopt, 1.0, std::nullopt},
        DelayCase{"first_low", kPolicy, 429, 0, std::nullopt, 0.75, 375},
        DelayCase{"first_high", kPolicy, 429, 0, std::nullopt, kAlmost125, 624},
        DelayCase{"too_early", kPolicy, 425, 0, std::nullopt, 0.75, 375},
        DelayCase{"second", kPolicy, 429, 1, std::nullopt, 0.75, 750},
        DelayCase{"third_high", kPolicy, 425, 2, std::nullopt, kAlmost125, 2499},
        DelayCase{"no_fourth", kPolicy, 429, 3, std::nullopt, 1.0, std::nullopt},
        DelayCase{"hint_wins", kPolicy, 429, 0, "2", 1.0, 2000},
        DelayCase{"hint_fraction", kPolicy, 429, 0, "1.5", 0.75, 1500},
        DelayCase{"hint_capped", kPolicy, 429, 0, "120", 1.0, 10000},
        DelayCase{"hint_loses_late", kPolicy, 429, 2, "2", 1.1, 2200},
        DelayCase{"hint_zero", kPolicy, 429, 0, "0", 1.0, 500},
        DelayCase{"hint_negative", kPolicy, 429, 0, "-3", 1.0, 500},
        DelayCase{"hint_nan", kPolicy, 429, 0, "NaN", 1.0, 500},
        DelayCase{"hint_date", kPolicy, 429, 0, "Wed, 21 Oct 2015 07:28:00 GMT", 1.0, 500},
        DelayCase{"hint_tiny", kPolicy, 429, 0, "0.0002", 1.0, 500},
        DelayCase{"hint_huge", kPolicy, 429, 0, "1e300", 1.0, 10000},
        DelayCase{"base_zero", RetryPolicy{0, 10000, 3}, 429, 0, std::nullopt, 0.75, 1},
        DelayCase{"tiny_hint_vs_min_backoff", RetryPolicy{0, 10000, 3}, 429, 0, "0.0002", 1.0, 1},
        DelayCase{"exponent_saturates", RetryPolicy{std::uint64_t{1} << 62, 7000, 20}, 429, 15, std::nullopt, 1.0,
                  7000},
        DelayCase{"exponent_capped_at_ten", RetryPolicy{1, ~std::uint64_t{0}, 50}, 429, 30, std::nullopt, 1.0,
                  1024}),
    [](const auto& info) { return std::string(info.param.name); });

struct HintCase {
  const char* text;
  std::uint64_t max;
  std::optional<std::uint64_t> ms;
};

class RetryAfter : public ::testing::TestWithParam<HintCase> {};

TEST_P(RetryAfter, ReadsSeconds) { EXPECT_EQ(retry_after_millis(GetParam().text, GetParam().max), GetParam().ms); }

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Zero or less means no hint, but a positive value below one millisecond still counts and reads as
// 0. The whole text must be a plain decimal number, so blanks, a second sign, hex and a comma are
// refused. 1e300 fits a double and is clamped to the maximum; 1e400 does not fit and is refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, RetryAfter,
    ::testing::Values(HintCase{"2", 10000, 2000}, HintCase{"+2", 10000, 2000}, HintCase{"1.5", 10000, 1500},
                      HintCase{".5", 10000, 500}, HintCase{"5.", 10000, 5000}, HintCase{"1e1", 100000, 10000},
                      HintCase{"2E-1", 10000, 200}, HintCase{"0.0002", 10000, 0}, HintCase{"60", 10000, 10000},
                      HintCase{"1", 0, 0}, HintCase{"1e300", kU64Max, kU64Max}, HintCase{"0", 10000, std::nullopt},
                      HintCase{"-1", 10000, std::nullopt}, HintCase{"inf", 10000, std::nullopt},
                      HintCase{"Infinity", 10000, std::nullopt}, HintCase{"nan", 10000, std::nullopt},
                      HintCase{"", 10000, std::nullopt}, HintCase{" 1", 10000, std::nullopt},
                      HintCase{"1 ", 10000, std::nullopt}, HintCase{"++1", 10000, std::nullopt},
                      HintCase{"+-1", 10000, std::nullopt}, HintCase{"0x10", 10000, std::nullopt},
                      HintCase{"1e400", 10000, std::nullopt}, HintCase{"nan(1)", 10000, std::nullopt},
                      HintCase{"1,5", 10000, std::nullopt}));

TEST(MillisFromDouble, TruncatesAndSaturates) {
  EXPECT_EQ(millis_from_double(1.9), 1u);
  EXPECT_EQ(millis_from_double(-1.0), 0u);
  EXPECT_EQ(millis_from_double(std::nan("")), 0u);
  // This is 2^64, one past the largest result. Casting it directly would be undefined behaviour,
  // so the range check must come first.
  EXPECT_EQ(millis_from_double(18446744073709551616.0), kU64Max);
  EXPECT_EQ(millis_from_double(std::numeric_limits<double>::infinity()), kU64Max);
}

TEST(Jitter, SeededSequencesRepeatAndStayInRange) {
  seed_jitter_for_this_thread(42);
  std::vector<double> first;
  for (int i = 0; i < 1000; ++i) first.push_back(jitter_factor());
  // The same seed restarts the sequence, so the doubles can be compared exactly.
  seed_jitter_for_this_thread(42);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(jitter_factor(), first[i]);
  double lo = 2, hi = 0;
  for (double f : first) {
    lo = std::min(lo, f);
    hi = std::max(hi, f);
  }
  EXPECT_GE(lo, 0.75);
  EXPECT_LT(hi, 1.25);
  EXPECT_LT(lo, 0.8);  // the draws actually spread over the range
  EXPECT_GT(hi, 1.2);
}

TEST(Jitter, ThreadsHaveTheirOwnGenerators) {
  seed_jitter_for_this_thread(7);
  const double here = jitter_factor();
  double there = 0;
  // join() ends the thread before `there` is read, so a plain double is enough.
  std::thread([&] {
    seed_jitter_for_this_thread(7);
    there = jitter_factor();
  }).join();
  EXPECT_EQ(here, there);
}

TEST(RetryDelayDrawn, StaysInTheBackoffRange) {
  for (int i = 0; i < 200; ++i) {
    auto d = retry_delay(kPolicy, 429, 0, std::nullopt);
    ASSERT_TRUE(d.has_value());
    // The bounds are 500 ms times 0.75 and 1.25.
    EXPECT_GE(d->count(), 375);
    EXPECT_LE(d->count(), 625);
  }
}

TEST(Pause, LengthRules) {
  EXPECT_EQ(pause_length_with_factor(kPolicy, std::nullopt, 0.75), milliseconds(375));
  EXPECT_EQ(pause_length_with_factor(kPolicy, "3", 1.0), milliseconds(3000));
  // The 1 ms floor is applied after the cap, so a cap of 0 still gives 1 ms, even with a 5 s hint.
  EXPECT_EQ(pause_length_with_factor(RetryPolicy{500, 0, 3}, std::nullopt, 1.0), milliseconds(1));
  EXPECT_EQ(pause_length_with_factor(RetryPolicy{500, 0, 3}, "5", 1.0), milliseconds(1));
}

TEST(Pause, OnlyA429MovesThePauseAndOnlyLater) {
  RateLimiter limiter(1000, std::chrono::seconds(10), {});
  // A 425 earns a retry but no pause, and a 503 sets none even with a hint.
  pause_after_429(kPolicy, &limiter, 425, std::nullopt);
  pause_after_429(kPolicy, &limiter, 503, "5");
  EXPECT_FALSE(limiter.pause_until().has_value());

  const auto before = Clock::now();
  pause_after_429(kPolicy, &limiter, 429, std::nullopt);
  auto p = limiter.pause_until();
  ASSERT_TRUE(p.has_value());
  EXPECT_GE(*p - before, milliseconds(375));
  // The extra millisecond allows for time passing between `before` and the clock read inside the
  // call.
  EXPECT_LE(*p - before, milliseconds(626));

  pause_after_429(kPolicy, &limiter, 429, "9");
  auto later = limiter.pause_until();
  EXPECT_GE(*later - before, milliseconds(9000));
  // Without a hint the new deadline is at most about 625 ms away, so the 9 s one must stand.
  pause_after_429(kPolicy, &limiter, 429, std::nullopt);  // an earlier deadline
  EXPECT_EQ(limiter.pause_until(), later);

  pause_after_429(kPolicy, nullptr, 429, "9");  // no limiter: nothing to do
}

TEST(Pause, AbsurdPolicySaturatesInsteadOfOverflowing) {
  RateLimiter limiter(1000, std::chrono::seconds(10), {});
  // Added to the current time, this length would overflow the clock, so the deadline has to be
  // clamped. A wrapped one could land in the past and end the pause at once, hence the check for
  // over a hundred years ahead.
  pause_after_429(RetryPolicy{kU64Max, kU64Max, 3}, &limiter, 429, "1e300");
  auto p = limiter.pause_until();
  ASSERT_TRUE(p.has_value());
  EXPECT_GT(*p, Clock::now() + std::chrono::hours(24 * 365 * 100));
}

}  // namespace
}  // namespace veltrane::core
