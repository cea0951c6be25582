/*
 * Builds a catalogue client by filling the core's configuration from the caller's settings, the
 * catalogue's defaults and a newly made rate limiter, then leaves construction and its errors to
 * the core.
 */
#include "gamma/client.hpp"

#include <chrono>
#include <utility>
#include <vector>

namespace veltrane::gamma {

namespace {
// Spans the global quota only; the route rules below are not given it.
constexpr std::chrono::seconds kWindow{10};
}  // namespace

std::shared_ptr<core::RateLimiter> make_gamma_rate_limiter() {
  std::vector<core::RouteRule> rules;
  rules.reserve(6);
  // Order matters only where prefixes could overlap; none of these do, and
  // nested paths (/markets/{id}/tags, /events/{id}/comments/count) are
  // metered by their first segment.
  rules.push_back(core::route_rule_one_window("/comments", std::nullopt, 200));
  rules.push_back(core::route_rule_one_window("/tags", std::nullopt, 200));
  rules.push_back(core::route_rule_one_window("/markets", std::nullopt, 300));
  rules.push_back(core::route_rule_one_window("/public-search", std::nullopt, 350));
  rules.push_back(core::route_rule_one_window("/events", std::nullopt, 500));
  rules.push_back(core::route_rule_one_window("/status", std::nullopt, 100));
  return core::RateLimiter::create(4000, kWindow, std::move(rules));
}

std::expected<core::HttpClient, core::CoreError> new_gamma_client(GammaConfig config) {
  core::ClientConfig cc;
  // The default replaces an absent value only: an explicit 0 is passed on as 0.
  cc.max_concurrent = config.max_concurrent.value_or(kGammaMaxConcurrent);
  cc.base_url = std::move(config.base_url);
  cc.timeout_ms = config.timeout_ms;
  cc.pool_size = config.pool_size;
  cc.rate_limiter = make_gamma_rate_limiter();
  // A caller's policy replaces this one whole; its fields are not merged with these defaults.
  cc.retry = config.retry.value_or(
      core::RetryPolicy{.base_delay_ms = 500, .max_delay_ms = 10000, .max_retries = 3});
  return core::http_client_new(std::move(cc));
}

}  // namespace veltrane::gamma
