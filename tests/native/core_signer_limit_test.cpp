/*
 * Checks the limits a signer's tier sets: tier text and figures, rate limit headers read into a
 * snapshot, and waits on the buckets. Recorded headers replace the snapshot, and a tier among them
 * also selects the buckets. A new SignerLimit starts at Standard, which the acquire tests count
 * on. The last test measures real time.
 */
#include <gtest/gtest.h>

#include "core/signer_limit.hpp"
#include "core_test_util.hpp"

namespace veltrane::core {
namespace {

using namespace std::chrono_literals;
using testing::run_sync;

TEST(SignerTier, TableAndBuckets) {
  EXPECT_EQ(signer_tier_quota(SignerTier::Diamond).order_capacity, 787u);
  EXPECT_EQ(signer_tier_name(SignerTier::Platinum), "Platinum");
  EXPECT_EQ(signer_bucket_name(SignerBucket::Cancel), "Cancel");
  auto standard = signer_buckets_for_tier(SignerTier::Standard);
  // 25 ms apiece is 40 orders per second; Diamond's 1904761 ns below is one second divided by 525,
  // cut to whole nanoseconds.
  EXPECT_EQ(standard.order->interval(), 25000000ns);
  EXPECT_EQ(standard.order->burst(), 60u);
  EXPECT_EQ(standard.cancel->burst(), 120u);
  auto diamond = signer_buckets_for_tier(SignerTier::Diamond);
  EXPECT_EQ(diamond.order->interval(), 1904761ns);
}

struct TierCase {
  const char* text;
  std::optional<SignerTier> tier;
};

class ParseTier : public ::testing::TestWithParam<TierCase> {};

TEST_P(ParseTier, Reads) { EXPECT_EQ(parse_signer_tier(GetParam().text), GetParam().tier); }

// Case and outer white space don't count, including the non-ASCII U+00A0 and U+3000. The rest has
// to match a name whole: a known prefix or an inner space gives nullopt.
INSTANTIATE_TEST_SUITE_P(Texts, ParseTier,
                         ::testing::Values(TierCase{"standard", SignerTier::Standard},
                                           TierCase{"  GOLD \t", SignerTier::Gold},
                                           TierCase{"\u00a0Elite\u3000", SignerTier::Elite},
                                           TierCase{"Gold-plus", std::nullopt}, TierCase{"", std::nullopt},
                                           TierCase{"   ", std::nullopt}, TierCase{"g old", std::nullopt}));

Headers headers(std::initializer_list<std::pair<const char*, const char*>> items) {
  Headers h;
  for (auto [n, v] : items) h.add(n, v);
  return h;
}

TEST(RecordHeaders, ReadsEachValue) {
  SignerLimit limit;
  record_rate_limit_headers(limit, headers({{"tarn-ratelimit-remaining", "+12"},
                                            {"Tarn-RateLimit-Reset", "1700000000"},
                                            {"tarn-ratelimit-warning", " TRUE "},
                                            {"tarn-ratelimit-tier", " GOLD "}}));
  EXPECT_EQ(limit.snapshot(), (RateLimitSnapshot{12, 1700000000, true, SignerTier::Gold}));
  EXPECT_EQ(limit.tier(), SignerTier::Gold);
  EXPECT_EQ(limit.buckets().order->burst(), 600u);

  // The same tier again keeps the buckets.
  auto before = limit.buckets().order;
  // A rebuilt bucket would start full and forget what was already spent.
  record_rate_limit_headers(limit, headers({{"tarn-ratelimit-tier", "gold"}}));
  EXPECT_EQ(limit.buckets().order, before);
}

TEST(RecordHeaders, BadValuesCountAsAbsent) {
  SignerLimit limit;
  // 18446744073709551616 is 2^64 and 4294967296 below is 2^32, each one past the largest value of
  // its width; they are dropped, not wrapped or clamped.
  record_rate_limit_headers(limit, headers({{"tarn-ratelimit-remaining", "-1"},
                                            {"tarn-ratelimit-reset", "18446744073709551616"},
                                            {"tarn-ratelimit-warning", "yes"},
                                            {"tarn-ratelimit-tier", "Gold-plus"}}));
  EXPECT_EQ(limit.snapshot(), RateLimitSnapshot{});
  record_rate_limit_headers(limit, headers({{"tarn-ratelimit-remaining", "4294967296"}}));
  EXPECT_EQ(limit.snapshot(), RateLimitSnapshot{});
  // A digit followed by a UTF-8 letter: the leading 5 isn't salvaged.
  record_rate_limit_headers(limit, headers({{"tarn-ratelimit-remaining", "5\xC3\xA9"}}));
  EXPECT_EQ(limit.snapshot(), RateLimitSnapshot{});
}

TEST(RecordHeaders, ANewAnswerReplacesTheWholeSnapshot) {
  SignerLimit limit;
  record_rate_limit_headers(limit, headers({{"tarn-ratelimit-remaining", "7"}, {"tarn-ratelimit-tier", "silver"}}));
  record_rate_limit_headers(limit, headers({{"tarn-ratelimit-warning", "false"}}));  // says nothing
  EXPECT_EQ(limit.snapshot().remaining, 7u);
  // One usable value is enough to replace everything: 7 and Silver vanish from the snapshot and
  // are not merged with the new 9.
  record_rate_limit_headers(limit, headers({{"tarn-ratelimit-reset", "9"}}));
  EXPECT_EQ(limit.snapshot(), (RateLimitSnapshot{std::nullopt, 9, false, std::nullopt}));
  EXPECT_EQ(limit.tier(), SignerTier::Silver);  // the buckets only change with a tier
}

TEST(SignerAcquire, OversizedBatchFailsAtOnce) {
  auto limit = SignerLimit::create();
  // 61 can't fit in a bucket 60 deep however long the wait, so the result is an error at once.
  auto r = run_sync(signer_limit_acquire(limit, 1, 61));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (BurstCapacityExceeded{61, 60, SignerTier::Standard, SignerBucket::Order}));
  EXPECT_TRUE(run_sync(signer_limit_acquire(limit, 1, 0)).has_value());  // a batch of 0 costs 1
}

TEST(SignerAcquire, SecondFullBatchWaitsForRefill) {
  auto limit = SignerLimit::create();
  // Standard's Cancel bucket: 80 per second, 120 deep.
  const auto t0 = Clock::now();
  ASSERT_TRUE(run_sync(signer_limit_acquire(limit, 3, 120)).has_value());
  EXPECT_LT(Clock::now() - t0, 100ms);
  // The first batch emptied the bucket, so 120 more at 80 per second take 1.5 s; the check allows
  // 100 ms of slack.
  ASSERT_TRUE(run_sync(signer_limit_acquire(limit, 3, 120)).has_value());
  EXPECT_GE(Clock::now() - t0, 1400ms);
}

}  // namespace
}  // namespace veltrane::core
