/*
 * Builds the order-book client value and the quota table it sends under. `build_clob_client` turns
 * the caller's config into a core client config, adds a fresh rate limiter, a retry policy and a
 * concurrency cap, and bundles the resulting HTTP client with a new signer limit. The limiter
 * comes from `make_clob_rate_limiter`, whose rule order matters because the first match wins.
 */
#include "clob/client.hpp"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace veltrane::clob {
namespace {

using core::Method;
using std::chrono::seconds;

constexpr seconds kWindow{10};
constexpr seconds kLongWindow{600};

core::RouteRule one(std::string_view path, std::optional<Method> method, std::uint32_t limit) {
  return core::route_rule_one_window(path, method, limit);
}

// The short window bounds bursts, the long one the sustained rate. POST "/order" at 5000 per 10 s
// allows 500 a second, but 120000 per 600 s averages 200, so sending at full burst spends the long
// budget in 240 s.
core::RouteRule two(std::string_view path, Method method, std::uint32_t short_limit,
                    std::uint32_t long_limit) {
  return core::route_rule_two_windows(path, method, {short_limit, kWindow},
                                      {long_limit, kLongWindow});
}

// Takes ready-made limiters instead of a limit, so several rules can hold the same one and draw on
// one budget.
core::RouteRule shared(std::string_view path, std::optional<Method> method,
                       std::vector<std::shared_ptr<core::WindowLimiter>> limiters) {
  return core::RouteRule{.path = path, .exact = false, .method = method,
                         .limiters = std::move(limiters)};
}

}  // namespace

std::shared_ptr<core::RateLimiter> make_clob_rate_limiter() {
  // One budget for the notification and the order/trade reads.
  auto a = core::window_limiter_new(900, kWindow);
  std::vector<core::RouteRule> rules;
  rules.reserve(27);
  // Stays ahead of "/balance-allowance": a broader path placed first could take the update calls
  // and charge them to its 200.
  rules.push_back(one("/balance-allowance/update", std::nullopt, 50));
  rules.push_back(one("/balance-allowance", std::nullopt, 200));
  rules.push_back(two("/order", Method::Post, 5000, 120000));
  rules.push_back(two("/order", Method::Delete, 5000, 120000));
  rules.push_back(two("/orders", Method::Post, 2000, 21000));
  rules.push_back(two("/orders", Method::Delete, 2000, 15000));
  rules.push_back(two("/cancel-all", Method::Delete, 250, 6000));
  rules.push_back(two("/cancel-market-orders", Method::Delete, 1500, 21000));
  auto b = core::window_limiter_new(125, kWindow);
  // Notifications hold both limiters: their own 125 per 10 s, and the 900 they share with the
  // three GET rules below.
  rules.push_back(shared("/notifications", std::nullopt, {a, b}));
  rules.push_back(shared("/trades", Method::Get, {a}));
  rules.push_back(shared("/orders", Method::Get, {a}));
  rules.push_back(shared("/order", Method::Get, {a}));
  rules.push_back(one("/data/orders", std::nullopt, 500));
  rules.push_back(one("/data/trades", std::nullopt, 500));
  rules.push_back(one("/data", std::nullopt, 500));
  rules.push_back(one("/auth", std::nullopt, 100));
  rules.push_back(one("/prices-history", std::nullopt, 1000));
  rules.push_back(one("/book", std::nullopt, 1500));
  rules.push_back(one("/books", std::nullopt, 500));
  rules.push_back(one("/price", std::nullopt, 1500));
  rules.push_back(one("/prices", std::nullopt, 500));
  rules.push_back(one("/midpoint", std::nullopt, 1500));
  rules.push_back(one("/midpoints", std::nullopt, 500));
  rules.push_back(one("/tick-size", std::nullopt, 200));
  rules.push_back(one("/ok", std::nullopt, 100));
  rules.push_back(one("/markets", std::nullopt, 1500));
  rules.push_back(one("/neg-risk", std::nullopt, 1500));
  return core::RateLimiter::create(9000, kWindow, std::move(rules));
}

std::expected<std::shared_ptr<const ClobClientValue>, ClobError> build_clob_client(
    ClobConfig config) {
  core::ClientConfig cc;
  cc.max_concurrent = 8;
  cc.base_url = std::move(config.base_url);
  cc.timeout_ms = config.timeout_ms;
  cc.pool_size = config.pool_size;
  cc.rate_limiter = make_clob_rate_limiter();
  cc.retry = core::RetryPolicy{.base_delay_ms = 500, .max_delay_ms = 10000, .max_retries = 3};
  auto http = core::http_client_new(std::move(cc));
  // A failure here becomes the Api variant, and no client value is made.
  if (!http) return std::unexpected(ClobError(std::move(http.error())));
  return std::make_shared<const ClobClientValue>(
      ClobClientValue{std::move(*http), core::SignerLimit::create(), kClobChainId});
}

}  // namespace veltrane::clob
