// Client-side quotas: GCRA limiters, per-route rules, and the shared pause
// that an HTTP 429 answer sets.
//
// A quota of `limit` requests per `window` becomes a GCRA limiter with burst 1
// whose emission interval lets (limit - ceil(limit / 10)) requests through per
// window: one at its start, then one per interval. Waiters are not queued;
// each sleeps until the instant it computed and tests again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/fork_lock.hpp"
#include "core/transport.hpp"

namespace veltrane::core {

using Clock = std::chrono::steady_clock;

// A request for more cells than the limiter can ever hold at once.
struct InsufficientCapacity {
  std::uint32_t requested = 0;
  std::uint32_t burst = 0;
};

// Generic cell-rate algorithm on the monotonic clock: one atomic theoretical
// arrival time (TAT, nanoseconds since the limiter's start instant; 0 = no
// request yet), updated by compare-and-swap. Lock-free and shared freely.
class GcraLimiter {
 public:
  // interval at least 1 ns; burst at least 1.
  GcraLimiter(std::chrono::nanoseconds interval, std::uint32_t burst);
  GcraLimiter(const GcraLimiter&) = delete;
  GcraLimiter& operator=(const GcraLimiter&) = delete;

  // Admits one request at `now` (TAT moves on) and returns none, or returns
  // the instant at which it would conform and changes nothing.
  std::optional<Clock::time_point> try_acquire(Clock::time_point now = Clock::now()) noexcept;

  // The same for n cells at once; fails when n exceeds the burst.
  std::expected<std::optional<Clock::time_point>, InsufficientCapacity> try_acquire_n(
      std::uint32_t n, Clock::time_point now = Clock::now()) noexcept;

  // Waits (on the awaiting coroutine's executor) until one request is admitted.
  boost::asio::awaitable<void> until_ready();
  // Waits until n cells are admitted at once; fails at once when n > burst.
  boost::asio::awaitable<std::expected<void, InsufficientCapacity>> until_n_ready(std::uint32_t n);

  std::chrono::nanoseconds interval() const noexcept { return std::chrono::nanoseconds(t_); }
  std::chrono::nanoseconds tolerance() const noexcept { return std::chrono::nanoseconds(tau_); }
  std::uint32_t burst() const noexcept { return burst_; }

 private:
  std::uint64_t since_start(Clock::time_point now) const noexcept;
  std::uint64_t t_;    // emission interval, ns
  std::uint64_t tau_;  // tolerance = t * (burst - 1), ns
  std::uint32_t burst_;
  Clock::time_point start_;
  std::atomic<std::uint64_t> tat_{0};
};

// The emission interval of a quota: window / (max(limit - ceil(limit/10), 2) - 1),
// truncated to whole nanoseconds. Zero only for windows below a few ns.
std::chrono::nanoseconds quota_interval(std::uint32_t limit, std::chrono::nanoseconds window) noexcept;

// One quota window, shared between every rule that uses it.
struct WindowLimiter {
  WindowLimiter(std::uint32_t limit, std::chrono::nanoseconds window);
  GcraLimiter limiter;
  std::chrono::nanoseconds window;
  std::uint32_t limit;
};

// Fatal ("quota interval must be non-zero") when the interval is zero.
std::shared_ptr<WindowLimiter> window_limiter_new(std::uint32_t limit, std::chrono::nanoseconds window);

struct RouteRule {
  std::string_view path;  // static text beginning with "/"
  bool exact = false;     // true: the path only; false: the path and what continues it with "/" or "?"
  std::optional<Method> method;  // none: every method
  std::vector<std::shared_ptr<WindowLimiter>> limiters;  // each waited on, in order
};

// A prefix rule with one window of `limit` requests per 10 seconds.
RouteRule route_rule_one_window(std::string_view path, std::optional<Method> method, std::uint32_t limit);
// A prefix rule with two windows, in the order given.
RouteRule route_rule_two_windows(std::string_view path, std::optional<Method> method,
                                 std::pair<std::uint32_t, std::chrono::nanoseconds> first,
                                 std::pair<std::uint32_t, std::chrono::nanoseconds> second);

// `path` is the request path as the request holds it (it may end in query
// text). A rule with a method covers only requests sent with that method; a
// request given no method is covered only by rules without one.
bool route_rule_matches(const RouteRule& rule, std::string_view path,
                        std::optional<Method> method) noexcept;

class RateLimiter {
 public:
  // The global quota (built like a WindowLimiter) and the rules, first match wins.
  RateLimiter(std::uint32_t global_limit, std::chrono::nanoseconds global_window,
              std::vector<RouteRule> rules);
  static std::shared_ptr<RateLimiter> create(std::uint32_t global_limit,
                                             std::chrono::nanoseconds global_window,
                                             std::vector<RouteRule> rules);

  GcraLimiter& global() noexcept { return global_; }
  const std::vector<RouteRule>& rules() const noexcept { return rules_; }
  const RouteRule* match(std::string_view path, std::optional<Method> method) const noexcept;

  // The shared pause: no request of the client leaves before this instant.
  std::optional<Clock::time_point> pause_until() const;
  // Moves the pause to `deadline` unless it already ends later.
  void raise_pause(Clock::time_point deadline);

 private:
  GcraLimiter global_;
  std::vector<RouteRule> rules_;
  mutable ForkFreshLock<std::mutex> pause_mutex_;
  std::optional<Clock::time_point> pause_until_;
};

// Completes when a request for `path` (with `method`, or none) may be sent:
// after the shared pause (looked at again after each sleep), the global
// quota, and every window of the first matching rule. Immediate without a
// limiter. Honours cancellation; an abandoned wait leaves no trace in the
// limiters. `path` must stay alive until the wait completes.
boost::asio::awaitable<void> wait_rate_limits(std::shared_ptr<RateLimiter> limiter,
                                              std::string_view path, std::optional<Method> method);

}  // namespace veltrane::core
