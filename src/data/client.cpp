/*
 * Builds the three HTTP cores of a client and the request quotas they meter through. The main core
 * is made first from the config and a new limiter; the other two are derived from it with nothing
 * but another base URL. Each step returns at once on failure, so a caller gets a complete client
 * or an error.
 */
#include "data/client.hpp"

#include <chrono>
#include <utility>
#include <vector>

namespace veltrane::data {

namespace {
constexpr std::chrono::seconds kWindow{10};
}  // namespace

DataClientConfig data_client_default_config() { return DataClientConfig{}; }

std::shared_ptr<core::RateLimiter> make_data_rate_limiter() {
  std::vector<core::RouteRule> rules;
  // Matches the eleven rules pushed below; a count that lags behind costs only a reallocation.
  rules.reserve(11);
  // First match wins: "/closed-positions" does not continue "/positions",
  // but "/v2/positions/combos" continues "/v2/positions" and must come first.
  rules.push_back(core::route_rule_one_window("/closed-positions", std::nullopt, 150));
  rules.push_back(core::route_rule_one_window("/positions", std::nullopt, 150));
  rules.push_back(core::route_rule_one_window("/trades", std::nullopt, 200));
  rules.push_back(core::route_rule_one_window("/user-pnl", std::nullopt, 200));
  rules.push_back(core::route_rule_one_window("/v2/positions/combos", std::nullopt, 400));
  rules.push_back(core::route_rule_one_window("/v2/positions", std::nullopt, 200));
  rules.push_back(core::route_rule_one_window("/v2/trades", std::nullopt, 200));
  rules.push_back(core::route_rule_one_window("/v2/activity", std::nullopt, 400));
  rules.push_back(core::route_rule_one_window("/v2/user-pnl", std::nullopt, 400));
  rules.push_back(core::route_rule_one_window("/v2/holders", std::nullopt, 400));
  // "/value" begins with this path too, but goes on with "v" rather than "/" or "?", so it does
  // not match and meets the global quota alone.
  rules.push_back(core::route_rule_one_window("/", std::nullopt, 100));
  return core::RateLimiter::create(1000, kWindow, std::move(rules));
}

std::expected<DataClient, DataError> build_data_client(DataClientConfig config) {
  core::ClientConfig cc;
  // Only an unset value takes the default; an explicit 0 is passed on as 0.
  cc.max_concurrent = config.max_concurrent.value_or(kDataMaxConcurrent);
  cc.base_url = std::move(config.base_url);
  cc.timeout_ms = config.timeout_ms;
  cc.pool_size = config.pool_size;
  cc.rate_limiter = make_data_rate_limiter();
  // A given policy replaces this one whole; single fields are not merged.
  cc.retry = config.retry.value_or(
      core::RetryPolicy{.base_delay_ms = 500, .max_delay_ms = 10000, .max_retries = 3});
  std::expected<core::HttpClient, core::CoreError> main = core::http_client_new(std::move(cc));
  if (!main) return std::unexpected(DataError(std::move(main.error())));
  std::expected<core::HttpClient, core::CoreError> pnl =
      core::http_client_with_base_url(*main, config.pnl_base_url);
  if (!pnl) return std::unexpected(DataError(std::move(pnl.error())));
  std::expected<core::HttpClient, core::CoreError> board =
      core::http_client_with_base_url(*main, config.leaderboard_base_url);
  if (!board) return std::unexpected(DataError(std::move(board.error())));
  // The main core may be moved out only here, after both others were derived from it.
  return DataClient{std::move(*main), std::move(*pnl), std::move(*board)};
}

}  // namespace veltrane::data
