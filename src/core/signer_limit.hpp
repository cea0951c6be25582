// The order-book signer limit: two token buckets (Order, Cancel) sized by the
// account's rate tier, plus the latest rate-limit headers of an answer.
//
// A bucket is a GCRA limiter with interval floor(1e9 / refill per second) ns
// and burst = capacity: it starts full and gains one token per interval. A
// tier change (from the "tarn-ratelimit-tier" header) starts new, full
// buckets; a request already waiting keeps the bucket it chose.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/fork_lock.hpp"
#include "core/rate_limit.hpp"
#include "core/transport.hpp"

namespace veltrane::core {

enum class SignerTier : std::uint8_t { Standard, Copper, Bronze, Silver, Gold, Platinum, Diamond, Elite };
enum class SignerBucket : std::uint8_t { Order, Cancel };

std::string_view signer_tier_name(SignerTier t) noexcept;      // "Standard", ...
std::string_view signer_bucket_name(SignerBucket b) noexcept;  // "Order", "Cancel"

struct SignerTierQuota {
  std::uint32_t order_refill, order_capacity, cancel_refill, cancel_capacity;
};
const SignerTierQuota& signer_tier_quota(SignerTier t) noexcept;

// The kind of a signed request, 0 to 5: 0 and 1 draw on Order, 2 to 5 on
// Cancel; 1 and 3 cost the batch count (at least 1), the others 1.
using SignerLimitKind = std::uint8_t;

struct RateLimitSnapshot {
  std::optional<std::uint32_t> remaining;
  std::optional<std::uint64_t> reset;
  bool warning = false;
  std::optional<SignerTier> tier;
  friend bool operator==(const RateLimitSnapshot&, const RateLimitSnapshot&) = default;
};

struct SignerBuckets {
  std::shared_ptr<GcraLimiter> order;
  std::shared_ptr<GcraLimiter> cancel;
  SignerTier tier = SignerTier::Standard;
};

SignerBuckets signer_buckets_for_tier(SignerTier tier);

// Trims Unicode white space, lower-cases ASCII, then "standard" .. "elite".
std::optional<SignerTier> parse_signer_tier(std::string_view text);

// A batch that its bucket can never hold at the current tier.
struct BurstCapacityExceeded {
  std::uint32_t cost = 0;
  std::uint32_t capacity = 0;
  SignerTier tier = SignerTier::Standard;
  SignerBucket bucket = SignerBucket::Order;
  friend bool operator==(const BurstCapacityExceeded&, const BurstCapacityExceeded&) = default;
};

class SignerLimit {
 public:
  SignerLimit();  // tier Standard, empty snapshot
  static std::shared_ptr<SignerLimit> create() { return std::make_shared<SignerLimit>(); }

  RateLimitSnapshot snapshot() const;
  SignerTier tier() const;
  SignerBuckets buckets() const;

 private:
  friend boost::asio::awaitable<std::expected<void, BurstCapacityExceeded>> signer_limit_acquire(
      std::shared_ptr<SignerLimit>, SignerLimitKind, std::uint32_t);
  friend void record_rate_limit_headers(SignerLimit&, const Headers&);
  mutable ForkFreshLock<std::shared_mutex> snapshot_mutex_;
  RateLimitSnapshot snapshot_;
  mutable ForkFreshLock<std::shared_mutex> buckets_mutex_;
  SignerBuckets buckets_;
};

// Waits until the kind's bucket holds the tokens and takes them; fails at
// once when the cost exceeds the bucket's capacity. Honours cancellation.
boost::asio::awaitable<std::expected<void, BurstCapacityExceeded>> signer_limit_acquire(
    std::shared_ptr<SignerLimit> limit, SignerLimitKind kind, std::uint32_t batch);

// Reads "tarn-ratelimit-remaining", "-reset", "-tier" and "-warning" (first
// values, visible ASCII and tab only); replaces the snapshot unless none of
// them says anything; a new tier swaps in that tier's buckets.
void record_rate_limit_headers(SignerLimit& limit, const Headers& headers);

}  // namespace veltrane::core
