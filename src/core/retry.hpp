// Back-off after answers that ask the client to slow down (429 and 425).
//
// `retry_delay` decides whether a request is sent again and after how long;
// `pause_after_429` holds back every request of the client after a 429,
// through its RateLimiter's pause. Both scale by a jitter factor in
// [0.75, 1.25) drawn from a per-thread generator, and both honour a
// Retry-After header holding a positive number of seconds, capped at
// `max_delay_ms`.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/client.hpp"

namespace veltrane::core {

// The next factor in [0.75, 1.25) from this thread's generator.
double jitter_factor() noexcept;
// Re-seeds this thread's generator (tests: reproducible factors).
void seed_jitter_for_this_thread(std::uint64_t seed) noexcept;

// A double of milliseconds as an unsigned count: truncated toward zero;
// negative and NaN give 0, 2^64 and above the largest value.
std::uint64_t millis_from_double(double ms) noexcept;

// A Retry-After text as milliseconds capped at `max_delay_ms`, when it is a
// positive finite decimal number of seconds (an optional sign, digits with
// optional fraction and exponent, nothing else); none otherwise (dates,
// empty, zero, negative, infinity, NaN).
std::optional<std::uint64_t> retry_after_millis(std::string_view text,
                                                std::uint64_t max_delay_ms) noexcept;

// The delay before the next attempt, or none when the request is not retried:
// only 429 and 425, only while `attempt` (0 after the first answer) is below
// max_retries. Back-off min(max, base * 2^min(attempt, 10)) * factor (at least
// 1 ms); a larger Retry-After hint wins.
std::optional<std::chrono::milliseconds> retry_delay(const RetryPolicy& policy,
                                                     std::uint16_t status, std::uint32_t attempt,
                                                     std::optional<std::string_view> retry_after);
std::optional<std::chrono::milliseconds> retry_delay(const HttpClient& client,
                                                     std::uint16_t status, std::uint32_t attempt,
                                                     std::optional<std::string_view> retry_after);
// The same with the jitter factor given (tests).
std::optional<std::chrono::milliseconds> retry_delay_with_factor(
    const RetryPolicy& policy, std::uint16_t status, std::uint32_t attempt,
    std::optional<std::string_view> retry_after, double factor) noexcept;

// On 429 with a RateLimiter: pause = min(base, max) * factor (at least 1 ms),
// or the Retry-After hint when larger; the client's pause moves to now + pause
// unless it already ends later. Anything else: nothing.
void pause_after_429(const HttpClient& client, std::uint16_t status,
                     std::optional<std::string_view> retry_after);
void pause_after_429(const RetryPolicy& policy, RateLimiter* limiter, std::uint16_t status,
                     std::optional<std::string_view> retry_after);
// The pause length alone, with the factor given (tests).
std::chrono::milliseconds pause_length_with_factor(const RetryPolicy& policy,
                                                   std::optional<std::string_view> retry_after,
                                                   double factor) noexcept;

}  // namespace veltrane::core
