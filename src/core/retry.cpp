/*
 * Computes how long to wait after a refused answer, in unsigned 64-bit milliseconds that saturate
 * instead of wrapping and become a signed duration only at the end. The retry path grows the base
 * delay with the attempt number, while the pause path uses the base alone; each then takes the
 * larger of its jittered value and the parsed Retry-After hint. Random factors are drawn in the
 * outer functions, so the `_with_factor` ones depend on their arguments alone. The generator is
 * thread-local and needs no lock.
 */
#include "core/retry.hpp"

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "json/static_tls.hpp"

namespace veltrane::core {

namespace {

constexpr std::uint64_t kMaxMillis = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::uint64_t splitmix64(std::uint64_t x) noexcept {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

struct Wyrand {
  bool seeded = false;
  std::uint64_t state = 0;

  // The increment is odd, so the state passes through all 2^64 values before it repeats; the
  // output folds both halves of the 128-bit product together.
  std::uint64_t next() noexcept {
    state += 0x2d358dccaa6c78a5ULL;
    const unsigned __int128 t = static_cast<unsigned __int128>(state) * (state ^ 0x8bb84b93962eacc9ULL);
    return static_cast<std::uint64_t>(t >> 64) ^ static_cast<std::uint64_t>(t);
  }
};

constinit VELTRANE_STATIC_TLS thread_local Wyrand tls_rng;

// Seeds on a thread's first use. The thread id is mixed in with the clock so that threads starting
// on the same tick still get different sequences.
Wyrand& rng() noexcept {
  if (!tls_rng.seeded) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto tid = std::hash<std::thread::id>{}(std::this_thread::get_id());
    tls_rng.state = splitmix64(static_cast<std::uint64_t>(now.count()) ^ splitmix64(tid));
    tls_rng.seeded = true;
  }
  return tls_rng;
}

// Clamps before the cast, since a count above the signed maximum would turn into a negative delay.
std::chrono::milliseconds as_duration(std::uint64_t ms) noexcept {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMaxMillis)));
}

}  // namespace

double jitter_factor() noexcept {
  auto& g = rng();
  for (;;) {
    // A 63-bit integer close to 2^63 rounds up when converted to double, so u can come out as
    // exactly 1.0; such a draw is thrown away and repeated.
    const double u = static_cast<double>(g.next() >> 1) * 0x1p-63;
    if (u < 1.0) return 0.75 + 0.5 * u;
  }
}

void seed_jitter_for_this_thread(std::uint64_t seed) noexcept {
  tls_rng.state = seed;
  // Marked as seeded, or the next rng() call would overwrite this seed with one from the clock.
  tls_rng.seeded = true;
}

std::uint64_t millis_from_double(double ms) noexcept {
  if (!(ms > 0.0)) return 0;  // negative, zero and NaN
  // The bound is 2^64; casting a double that large to the integer type is undefined, so it is
  // caught first.
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

std::optional<std::uint64_t> retry_after_millis(std::string_view text, std::uint64_t max_delay_ms) noexcept {
  // A decimal number and nothing else: an optional sign, digits with an
  // optional fraction and exponent (the words inf/infinity/nan read too, and
  // are then ignored like every value that is not positive and finite).
  std::string_view s = text;
  // from_chars takes a leading minus but no plus, so the plus is removed here; without the second
  // check "+-5" would go on to be parsed as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    // No hexadecimal forms, no "nan(...)" payloads.
    if (c == 'x' || c == 'X' || c == '(' || c == 'p' || c == 'P') return std::nullopt;
  }
  double seconds = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), seconds, std::chars_format::general);
  // Text left over after the number, as in "5 s", refuses the whole hint, and so does a number out
  // of double's range such as "1e999".
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  if (!(seconds > 0.0) || !std::isfinite(seconds)) return std::nullopt;
  // With a cap of 30000, "1.5" gives 1500 and "120" gives 30000.
  return std::min(millis_from_double(seconds * 1000.0), max_delay_ms);
}

std::optional<std::chrono::milliseconds> retry_delay_with_factor(const RetryPolicy& policy,
                                                                 std::uint16_t status, std::uint32_t attempt,
                                                                 std::optional<std::string_view> retry_after,
                                                                 double factor) noexcept {
  if ((status != 429 && status != 425) || attempt >= policy.max_retries) return std::nullopt;
  const unsigned shift = std::min<std::uint32_t>(attempt, 10);
  // Compared before shifting, because the shift would silently drop high bits.
  const std::uint64_t exponential = policy.base_delay_ms > (std::numeric_limits<std::uint64_t>::max() >> shift)
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : policy.base_delay_ms << shift;
  const std::uint64_t capped = std::min(policy.max_delay_ms, exponential);
  // Jitter comes after the cap, so the wait can pass max_delay_ms: base 500 at attempt 3 is 4000,
  // capped to 3000, and a factor of 1.2 makes it 3600.
  std::uint64_t backoff = millis_from_double(static_cast<double>(capped) * factor);
  if (backoff == 0) backoff = 1;
  std::uint64_t delay = backoff;
  if (retry_after) {
    if (auto hint = retry_after_millis(*retry_after, policy.max_delay_ms); hint && *hint > backoff) delay = *hint;
  }
  return as_duration(delay);
}

std::optional<std::chrono::milliseconds> retry_delay(const RetryPolicy& policy, std::uint16_t status,
                                                     std::uint32_t attempt,
                                                     std::optional<std::string_view> retry_after) {
  // Tested here as well, so an answer that is not retried draws nothing from the generator.
  if ((status != 429 && status != 425) || attempt >= policy.max_retries) return std::nullopt;
  return retry_delay_with_factor(policy, status, attempt, retry_after, jitter_factor());
}

std::optional<std::chrono::milliseconds> retry_delay(const HttpClient& client, std::uint16_t status,
                                                     std::uint32_t attempt,
                                                     std::optional<std::string_view> retry_after) {
  return retry_delay(client.retry(), status, attempt, retry_after);
}

std::chrono::milliseconds pause_length_with_factor(const RetryPolicy& policy,
                                                   std::optional<std::string_view> retry_after,
                                                   double factor) noexcept {
  const std::uint64_t base = std::min(policy.base_delay_ms, policy.max_delay_ms);
  std::uint64_t pause = millis_from_double(static_cast<double>(base) * factor);
  if (pause == 0) pause = 1;
  if (retry_after) {
    if (auto hint = retry_after_millis(*retry_after, policy.max_delay_ms); hint && *hint > pause) pause = *hint;
  }
  return as_duration(pause);
}

void pause_after_429(const RetryPolicy& policy, RateLimiter* limiter, std::uint16_t status,
                     std::optional<std::string_view> retry_after) {
  // A 425 may be retried but never pauses the limiter.
  if (status != 429 || limiter == nullptr) return;
  const auto pause = pause_length_with_factor(policy, retry_after, jitter_factor());
  // Saturate instead of overflowing the clock for absurd policies.
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  limiter->raise_pause(pause >= room ? Clock::time_point::max() : now + pause);
}

void pause_after_429(const HttpClient& client, std::uint16_t status, std::optional<std::string_view> retry_after) {
  pause_after_429(client.retry(), client.rate_limiter().get(), status, retry_after);
}

}  // namespace veltrane::core
