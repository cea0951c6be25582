/*
 * Admits or delays requests by arithmetic on one atomic number per limiter. wait_rate_limits joins
 * the pieces: it sits out the shared pause, takes from the global limiter, then from the windows
 * of the first matching rule. An acquire either moves the limiter's TAT forward or returns the
 * instant to sleep until, after which the caller tries again. Quotas become limiters through
 * checked_interval, which rejects a zero interval first.
 */
#include "core/rate_limit.hpp"
#include "core/timed_wait.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace veltrane::core {

namespace asio = boost::asio;

GcraLimiter::GcraLimiter(std::chrono::nanoseconds interval, std::uint32_t burst)
    : t_(static_cast<std::uint64_t>(std::max<std::int64_t>(interval.count(), 1))),
      tau_(0),
      burst_(std::max<std::uint32_t>(burst, 1)),
      start_(Clock::now()) {
  // The tolerance saturates rather than wraps for absurd bursts.
  const std::uint64_t cells = burst_ - 1;
  // With an interval of 100 ns and a burst of 5, the tolerance is 400 ns. A burst of 1 gives zero,
  // and the test of cells keeps it out of the division.
  tau_ = (cells != 0 && t_ > UINT64_MAX / cells) ? UINT64_MAX : t_ * cells;
}

std::uint64_t GcraLimiter::since_start(Clock::time_point now) const noexcept {
  // An instant before the start counts as 0; a negative difference cast to unsigned would look
  // like a far future and admit everything.
  if (now <= start_) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count());
}

namespace {
// Sums stop at the maximum because a wrapped one would be small and turn the comparisons with the
// TAT around.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
  return (b != 0 && a > UINT64_MAX / b) ? UINT64_MAX : a * b;
}
}  // namespace

// With an interval of 100 and a burst of 3 (tolerance 200), three calls at n = 1000 move the TAT
// to 1100, 1200 and 1300. The fourth finds 1200 < 1300 and gets start + 1100. A refusal implies
// tat > tau_, so that subtraction cannot wrap.
std::optional<Clock::time_point> GcraLimiter::try_acquire(Clock::time_point now) noexcept {
  const std::uint64_t n = since_start(now);
  std::uint64_t tat = tat_.load(std::memory_order_acquire);
  for (;;) {
    // Early when now < TAT - tolerance.
    if (tat != 0 && sat_add(n, tau_) < tat) return start_ + std::chrono::nanoseconds(tat - tau_);
    // Taking the later of TAT and now discards idle time, so a long quiet spell never earns more
    // than one burst.
    const std::uint64_t next = sat_add(std::max(tat, n), t_);
    // A failed exchange reloads tat, so the next pass judges the request against what the other
    // thread stored.
    if (tat_.compare_exchange_weak(tat, next, std::memory_order_acq_rel, std::memory_order_acquire))
      return std::nullopt;
  }
}

std::expected<std::optional<Clock::time_point>, InsufficientCapacity> GcraLimiter::try_acquire_n(
    std::uint32_t cells, Clock::time_point now) noexcept {
  if (cells > burst_) return std::unexpected(InsufficientCapacity{cells, burst_});
  // Zero cells are charged as one; otherwise cells - 1 would wrap.
  if (cells == 0) cells = 1;
  // As cells is at most burst_, extra never exceeds tau_, which is why a limiter without a TAT can
  // admit at once. With interval 100, tolerance 200, TAT 1100 and n = 1000, two cells need 1200
  // and pass, leaving the TAT at 1300; three need 1300 and must wait until 1100.
  const std::uint64_t extra = sat_mul(cells - 1, t_);
  const std::uint64_t n = since_start(now);
  std::uint64_t tat = tat_.load(std::memory_order_acquire);
  for (;;) {
    // The cells are there when now >= TAT + extra - tolerance (always without a TAT).
    if (tat != 0) {
      const std::uint64_t need = sat_add(tat, extra);
      if (sat_add(n, tau_) < need) return std::optional(start_ + std::chrono::nanoseconds(need - tau_));
    }
    const std::uint64_t next = sat_add(sat_add(std::max(tat, n), t_), extra);
    if (tat_.compare_exchange_weak(tat, next, std::memory_order_acq_rel, std::memory_order_acquire))
      return std::optional<Clock::time_point>{};
  }
}

asio::awaitable<void> GcraLimiter::until_ready() {
  for (;;) {
    auto when = try_acquire();
    if (!when) co_return;
    // Waking grants nothing: another waiter may have moved the TAT meanwhile, so only a successful
    // try_acquire ends the loop.
    co_await wait_until(*when);
  }
}

asio::awaitable<std::expected<void, InsufficientCapacity>> GcraLimiter::until_n_ready(std::uint32_t cells) {
  for (;;) {
    // The result has two layers: an error means no wait could ever help, an empty optional means
    // admitted, and an instant means sleep and retry.
    auto r = try_acquire_n(cells);
    if (!r) co_return std::unexpected(r.error());
    if (!*r) co_return std::expected<void, InsufficientCapacity>{};
    co_await wait_until(**r);
  }
}

// A limit of 100 per 10 s gives tenth 10, effective 90 and divisor 89, so 112359550 ns: one
// request at the start and 89 more fit the window. Limits of 3 or less, zero included, get the
// whole window as interval.
std::chrono::nanoseconds quota_interval(std::uint32_t limit, std::chrono::nanoseconds window) noexcept {
  const std::uint32_t tenth = limit / 10 + (limit % 10 != 0 ? 1 : 0);
  const std::uint32_t effective = limit >= tenth ? limit - tenth : 0;
  const std::uint64_t divisor = effective >= 3 ? effective - 1 : 1;
  // A negative window becomes zero, which checked_interval then refuses.
  const std::int64_t w = std::max<std::int64_t>(window.count(), 0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<std::uint64_t>(w) / divisor));
}

namespace {
std::chrono::nanoseconds checked_interval(std::uint32_t limit, std::chrono::nanoseconds window) {
  auto interval = quota_interval(limit, window);
  // This must be caught here, since GcraLimiter would quietly raise a zero interval to 1 ns and
  // hardly limit at all.
  if (interval.count() <= 0) throw std::logic_error("quota interval must be non-zero");
  return interval;
}
}  // namespace

WindowLimiter::WindowLimiter(std::uint32_t l, std::chrono::nanoseconds w)
    : limiter(checked_interval(l, w), 1), window(w), limit(l) {}

std::shared_ptr<WindowLimiter> window_limiter_new(std::uint32_t limit, std::chrono::nanoseconds window) {
  return std::make_shared<WindowLimiter>(limit, window);
}

// Each call makes its own limiter, so two rules built this way do not share a quota. The rule
// keeps only a view of `path`.
RouteRule route_rule_one_window(std::string_view path, std::optional<Method> method, std::uint32_t limit) {
  RouteRule rule{path, false, method, {}};
  rule.limiters.push_back(window_limiter_new(limit, std::chrono::seconds(10)));
  return rule;
}

RouteRule route_rule_two_windows(std::string_view path, std::optional<Method> method,
                                 std::pair<std::uint32_t, std::chrono::nanoseconds> first,
                                 std::pair<std::uint32_t, std::chrono::nanoseconds> second) {
  RouteRule rule{path, false, method, {}};
  rule.limiters.push_back(window_limiter_new(first.first, first.second));
  rule.limiters.push_back(window_limiter_new(second.first, second.second));
  return rule;
}

bool route_rule_matches(const RouteRule& rule, std::string_view path, std::optional<Method> method) noexcept {
  if (rule.exact) {
    if (path != rule.path) return false;
  } else {
    if (!path.starts_with(rule.path)) return false;
    if (path.size() > rule.path.size()) {
      // The character after the prefix must end a segment: "/tags" covers "/tags/5" and
      // "/tags?limit=1" but not "/tagsets".
      const char next = path[rule.path.size()];
      if (next != '/' && next != '?') return false;
    }
  }
  if (rule.method && (!method || *method != *rule.method)) return false;
  return true;
}

RateLimiter::RateLimiter(std::uint32_t global_limit, std::chrono::nanoseconds global_window,
                         std::vector<RouteRule> rules)
    : global_(checked_interval(global_limit, global_window), 1), rules_(std::move(rules)) {}

std::shared_ptr<RateLimiter> RateLimiter::create(std::uint32_t global_limit,
                                                 std::chrono::nanoseconds global_window,
                                                 std::vector<RouteRule> rules) {
  return std::make_shared<RateLimiter>(global_limit, global_window, std::move(rules));
}

// The first match wins, so a narrower rule has to stand before a broader one. The pointer leads
// into rules_ and lives no longer than this object.
const RouteRule* RateLimiter::match(std::string_view path, std::optional<Method> method) const noexcept {
  for (const auto& rule : rules_)
    if (route_rule_matches(rule, path, method)) return &rule;
  return nullptr;
}

std::optional<Clock::time_point> RateLimiter::pause_until() const {
  std::lock_guard lock(pause_mutex_);
  return pause_until_;
}

void RateLimiter::raise_pause(Clock::time_point deadline) {
  std::lock_guard lock(pause_mutex_);
  // Comparing and storing under one lock lets the later of two racing deadlines win.
  if (!pause_until_ || *pause_until_ < deadline) pause_until_ = deadline;
}

namespace {
asio::awaitable<void> sleep_until(Clock::time_point when) {
  co_await wait_until(when);
}
}  // namespace

asio::awaitable<void> wait_rate_limits(std::shared_ptr<RateLimiter> limiter, std::string_view path,
                                       std::optional<Method> method) {
  if (!limiter) co_return;
  // Another 429 may move the pause while we sleep: look again after each sleep.
  for (;;) {
    auto pause = limiter->pause_until();
    if (!pause || Clock::now() >= *pause) break;
    co_await sleep_until(*pause);
  }
  // Free limiters are passed without a nested coroutine.
  if (limiter->global().try_acquire()) co_await limiter->global().until_ready();
  if (const RouteRule* rule = limiter->match(path, method)) {
    for (const auto& w : rule->limiters) {
      // A value here means refused. A successful try has already taken its slot, so calling
      // until_ready after it would charge the request twice.
      if (w->limiter.try_acquire()) co_await w->limiter.until_ready();
    }
  }
}

}  // namespace veltrane::core
