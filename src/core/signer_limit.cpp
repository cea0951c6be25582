/*
 * Paces order-book requests by the account's rate tier and adjusts that pace from the headers of
 * answers. Waiting for tokens picks a limiter from the current pair under a shared lock, then
 * waits on it with the lock released. Reading an answer's headers stores a new snapshot and, when
 * the reported tier differs from the current one, replaces the pair of limiters. Snapshot and
 * buckets have separate locks, taken one after the other, so a reader may briefly see the new
 * snapshot beside the old buckets.
 */
#include "core/signer_limit.hpp"

#include <array>
#include <mutex>

namespace veltrane::core {

namespace {

// Rows are indexed by the numeric value of SignerTier, so their order must match the enum. Columns
// follow SignerTierQuota: order refill, order capacity, cancel refill, cancel capacity.
constexpr std::array<SignerTierQuota, 8> kTiers = {{
    {40, 60, 80, 120},      // Standard
    {60, 90, 120, 180},     // Copper
    {80, 120, 160, 240},    // Bronze
    {200, 300, 400, 600},   // Silver
    {400, 600, 800, 1200},  // Gold
    {450, 675, 900, 1350},  // Platinum
    {525, 787, 1050, 1575}, // Diamond (787: the service's figure, not 788)
    {600, 900, 1200, 1800}, // Elite
}};

constexpr std::array<std::string_view, 8> kTierNames = {"Standard", "Copper",   "Bronze",  "Silver",
                                                        "Gold",     "Platinum", "Diamond", "Elite"};

std::shared_ptr<GcraLimiter> bucket(std::uint32_t refill, std::uint32_t capacity) {
  // The division drops the fraction: a refill of 40 gives 25,000,000 ns per token, 525 gives
  // 1,904,761 ns. The refill must not be zero.
  return std::make_shared<GcraLimiter>(std::chrono::nanoseconds(1'000'000'000 / refill), capacity);
}

// Decodes the UTF-8 code point ending at `end` (exclusive) backwards; returns
// its length, or 0 for a malformed tail.
std::size_t last_code_point(std::string_view s, char32_t& cp) {
  std::size_t n = s.size();
  std::size_t i = n;
  int cont = 0;
  // A UTF-8 sequence has at most three continuation bytes, so the walk back stops there; a longer
  // run then fails the lead-byte test below.
  while (i > 0 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80 && cont < 3) {
    --i;
    ++cont;
  }
  if (i == 0) return 0;
  --i;
  const unsigned char lead = static_cast<unsigned char>(s[i]);
  std::size_t len = n - i;
  if (lead < 0x80 && len == 1) cp = lead;
  else if ((lead & 0xE0) == 0xC0 && len == 2) cp = (lead & 0x1Fu) << 6;
  else if ((lead & 0xF0) == 0xE0 && len == 3) cp = (lead & 0x0Fu) << 12;
  else if ((lead & 0xF8) == 0xF0 && len == 4) cp = (lead & 0x07u) << 18;
  else return 0;
  // Each continuation byte adds six bits below the lead's. For a length of 3 the shifts are 6 and
  // then 0, under a lead already shifted by 12.
  for (std::size_t k = 1; k < len; ++k) cp |= (static_cast<unsigned char>(s[i + k]) & 0x3Fu) << (6 * (len - 1 - k));
  return len;
}

std::size_t first_code_point(std::string_view s, char32_t& cp) {
  if (s.empty()) return 0;
  const unsigned char lead = static_cast<unsigned char>(s[0]);
  std::size_t len = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || len > s.size()) return 0;
  cp = len == 1 ? lead : len == 2 ? (lead & 0x1Fu) : len == 3 ? (lead & 0x0Fu) : (lead & 0x07u);
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char c = static_cast<unsigned char>(s[k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3Fu);
  }
  return len;
}

// Unicode White_Space.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Both loops stop at the first code point that is not white space, and also at malformed UTF-8 or
// an empty view, where the decoders return 0. Malformed bytes therefore stay in the result.
std::string_view trim_unicode(std::string_view s) {
  char32_t cp = 0;
  while (std::size_t n = first_code_point(s, cp)) {
    if (!is_unicode_space(cp)) break;
    s.remove_prefix(n);
  }
  while (std::size_t n = last_code_point(s, cp)) {
    if (!is_unicode_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

// Visible ASCII and tab only, else the header counts as absent.
std::optional<std::string_view> header_text(const Headers& headers, std::string_view name) {
  auto v = headers.get(name);
  if (!v) return std::nullopt;
  for (unsigned char c : *v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  return v;
}

template <class U>
std::optional<U> parse_unsigned(std::string_view text) {
  std::string_view s = trim_unicode(text);
  // One leading plus is accepted; a lone "+" leaves nothing and is refused below, as is a second
  // sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  U value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const U d = static_cast<U>(c - '0');
    // Tests for overflow before multiplying. For 32 bits, with value 429496729, a digit of 5
    // passes and gives 4294967295, while 6 lowers the bound to 429496728 and is refused.
    if (value > (static_cast<U>(-1) - d) / 10) return std::nullopt;
    value = static_cast<U>(value * 10 + d);
  }
  return value;
}

}  // namespace

std::string_view signer_tier_name(SignerTier t) noexcept {
  auto i = static_cast<std::size_t>(t);
  return i < kTierNames.size() ? kTierNames[i] : std::string_view("Standard");
}

std::string_view signer_bucket_name(SignerBucket b) noexcept { return b == SignerBucket::Order ? "Order" : "Cancel"; }

const SignerTierQuota& signer_tier_quota(SignerTier t) noexcept {
  auto i = static_cast<std::size_t>(t);
  // A value outside the enum falls back to the Standard row, matching the name lookup above.
  return kTiers[i < kTiers.size() ? i : 0];
}

SignerBuckets signer_buckets_for_tier(SignerTier tier) {
  const auto& quota = signer_tier_quota(tier);
  return SignerBuckets{bucket(quota.order_refill, quota.order_capacity),
                       bucket(quota.cancel_refill, quota.cancel_capacity), tier};
}

std::optional<SignerTier> parse_signer_tier(std::string_view text) {
  std::string_view t = trim_unicode(text);
  if (t.empty()) return std::nullopt;
  std::string lower(t);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::array<std::string_view, 8> keys = {"standard", "copper",   "bronze",  "silver",
                                                           "gold",     "platinum", "diamond", "elite"};
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (lower == keys[i]) return static_cast<SignerTier>(i);
  return std::nullopt;
}

SignerLimit::SignerLimit() : buckets_(signer_buckets_for_tier(SignerTier::Standard)) {}

RateLimitSnapshot SignerLimit::snapshot() const {
  std::shared_lock lock(snapshot_mutex_);
  return snapshot_;
}

SignerTier SignerLimit::tier() const {
  std::shared_lock lock(buckets_mutex_);
  return buckets_.tier;
}

SignerBuckets SignerLimit::buckets() const {
  std::shared_lock lock(buckets_mutex_);
  return buckets_;
}

boost::asio::awaitable<std::expected<void, BurstCapacityExceeded>> signer_limit_acquire(
    std::shared_ptr<SignerLimit> limit, SignerLimitKind kind, std::uint32_t batch) {
  const SignerBucket which = kind <= 1 ? SignerBucket::Order : SignerBucket::Cancel;
  std::shared_ptr<GcraLimiter> chosen;
  SignerTier tier;
  {
    // Limiter and tier are copied under one lock so that they belong together. The copied pointer
    // keeps the limiter alive if a tier change replaces the pair during the wait, and no lock is
    // held across the co_await.
    std::shared_lock lock(limit->buckets_mutex_);
    chosen = which == SignerBucket::Order ? limit->buckets_.order : limit->buckets_.cancel;
    tier = limit->buckets_.tier;
  }
  // A batch of 0 still costs one token; kinds other than 1 and 3 ignore the batch.
  const std::uint32_t cost = (kind == 1 || kind == 3) ? std::max<std::uint32_t>(batch, 1) : 1;
  const auto& quota = signer_tier_quota(tier);
  const std::uint32_t capacity = which == SignerBucket::Order ? quota.order_capacity : quota.cancel_capacity;
  // Waiting could not help here, since a bucket never holds more than its capacity: at Standard,
  // an order batch of 61 fails against 60.
  if (cost > capacity) co_return std::unexpected(BurstCapacityExceeded{cost, capacity, tier, which});
  auto waited = co_await chosen->until_n_ready(cost);
  if (!waited) co_return std::unexpected(BurstCapacityExceeded{cost, capacity, tier, which});
  co_return std::expected<void, BurstCapacityExceeded>{};
}

void record_rate_limit_headers(SignerLimit& limit, const Headers& headers) {
  RateLimitSnapshot snap;
  if (auto v = header_text(headers, "tarn-ratelimit-remaining")) snap.remaining = parse_unsigned<std::uint32_t>(*v);
  if (auto v = header_text(headers, "tarn-ratelimit-reset")) snap.reset = parse_unsigned<std::uint64_t>(*v);
  if (auto v = header_text(headers, "tarn-ratelimit-tier")) snap.tier = parse_signer_tier(*v);
  if (auto v = header_text(headers, "tarn-ratelimit-warning")) {
    std::string_view w = trim_unicode(*v);
    // Setting bit 0x20 folds ASCII case, so "TRUE" and "True" match as well.
    snap.warning = w.size() == 4 && (w[0] | 0x20) == 't' && (w[1] | 0x20) == 'r' && (w[2] | 0x20) == 'u' &&
                   (w[3] | 0x20) == 'e';
  }
  // A warning that is absent or not "true" counts as nothing. Otherwise the snapshot is replaced
  // whole, not merged: fields this answer lacks become empty, though the buckets keep their tier.
  if (!snap.remaining && !snap.reset && !snap.tier && !snap.warning) return;
  {
    std::unique_lock lock(limit.snapshot_mutex_);
    limit.snapshot_ = snap;
  }
  if (snap.tier) {
    std::unique_lock lock(limit.buckets_mutex_);
    // Compared under the exclusive lock, so concurrent answers naming the same new tier swap only
    // once. An unchanged tier must keep its limiters, as new ones would start full and forget the
    // tokens already spent.
    if (limit.buckets_.tier != *snap.tier) limit.buckets_ = signer_buckets_for_tier(*snap.tier);
  }
}

}  // namespace veltrane::core
