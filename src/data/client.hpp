// The trading-data service client: three HTTP cores (the main host, the
// profit-and-loss host and the leaderboard host) sharing one connection
// pool, one set of quotas with its pause after a 429, and one set of
// concurrency permits. One `DataClient` is shared by every Python object made
// from one `DataApi` / `DataApiSync`, and `v2()` hands on a copy of its main
// core, so both generations of routes meter through the same limits.
//
//   using namespace veltrane::data;
//
//   DataClientConfig config = data_client_default_config();
//   config.base_url = "https://data.example.test";  // default kDefaultDataBaseUrl
//   std::expected<DataClient, DataError> client = build_data_client(std::move(config));
//   // An error (a base URL that does not parse, "URL error: relative URL
//   // without a base") is raised from the constructor like any DataError.
//
//   // Every route call goes to the main host (api/*.hpp, data/send.hpp):
//   auto rows = co_await data_send(routes::kHolders, client->main_client,
//                                  join_texts(markets), limit, std::nullopt);
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/client.hpp"
#include "core/rate_limit.hpp"
#include "data/error.hpp"

namespace veltrane::data {

// The one place that names the service's default hosts: placeholders that
// reach nothing, so users pass `base_url`.
inline constexpr std::string_view kDefaultDataBaseUrl = "https://data.veltrane.invalid";
inline constexpr std::string_view kDefaultPnlBaseUrl = "https://pnl.veltrane.invalid";
inline constexpr std::string_view kDefaultLeaderboardBaseUrl = "https://leaderboard.veltrane.invalid";

// At most this many requests of one client are in flight at once.
inline constexpr std::uint64_t kDataMaxConcurrent = 4;

struct DataClientConfig {
  std::optional<core::RetryPolicy> retry;       // none: 500 ms / 10 s / 3 retries
  std::optional<std::uint64_t> max_concurrent;  // none: kDataMaxConcurrent
  std::string base_url = std::string(kDefaultDataBaseUrl);
  std::string pnl_base_url = std::string(kDefaultPnlBaseUrl);
  std::string leaderboard_base_url = std::string(kDefaultLeaderboardBaseUrl);
  std::uint64_t timeout_ms = 30000;  // whole request
  // Idle connections the client keeps in all, at most, whatever the host
  // (its three base URLs share them); 0: none.
  std::uint64_t pool_size = 10;
};

DataClientConfig data_client_default_config();

// Never changes once built. Only `main_client` sends anything; the other two
// are held for the hosts that have no route yet.
struct DataClient {
  core::HttpClient main_client;
  core::HttpClient pnl_client;
  core::HttpClient leaderboard_client;
};

// The service's client-side limits, shared by both generations of routes:
// 1000 requests per 10 s for the whole client, then the first rule whose
// path the request path equals or continues with "/" or "?" (any method,
// one window of 10 s each): "/closed-positions" 150, "/positions" 150,
// "/trades" 200, "/user-pnl" 200, "/v2/positions/combos" 400 (before
// "/v2/positions", which it continues), "/v2/positions" 200, "/v2/trades"
// 200, "/v2/activity" 400, "/v2/user-pnl" 400, "/v2/holders" 400, and "/"
// 100 (only the root path itself: the health check). Every other path meets
// the global quota alone. Each call makes a new, independent set.
std::shared_ptr<core::RateLimiter> make_data_rate_limiter();

// A new client: its own pool, quotas, pause and permits, shared by its three
// cores. Errors (as Core): Network when the pool cannot be built, Url when
// one of the three base URLs does not parse as an absolute URL. No other
// setting is checked: a timeout of 0 is no timeout.
std::expected<DataClient, DataError> build_data_client(DataClientConfig config);

}  // namespace veltrane::data
