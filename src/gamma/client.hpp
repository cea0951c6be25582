// The catalogue service client: one HTTP core with the catalogue's quotas,
// shared by every Python object made from one `Gamma` / `GammaSync`.
//
// How the Python client classes use this service (one call, start to end):
//
//   using namespace veltrane::gamma;
//
//   // Construction (Gamma.__new__ / GammaSync.__new__). Every setting is
//   // optional; the defaults are the service's fixed ones.
//   GammaConfig config;
//   config.base_url = "https://gamma.example.test";  // default kDefaultGammaBaseUrl
//   config.timeout_ms = 5000;                        // default 30000
//   config.pool_size = 4;                            // default 10
//   std::expected<core::HttpClient, core::CoreError> client = new_gamma_client(std::move(config));
//   // An error (a base URL that does not parse, say "URL error: relative URL
//   // without a base") is raised from the constructor like any CoreError.
//
//   // Each route is a row (api/*.hpp); one generic sender runs any of them
//   // with the row's arguments in order (gamma/send.hpp):
//   auto tag = co_await gamma_send(routes::kTag, *client, std::string(id));
//   auto value = co_await gamma_send_value(routes::kTag, *client, std::string(id));
//
//   // Health: one timed attempt on "/status" (api/health.hpp).
//   std::expected<std::chrono::nanoseconds, core::CoreError> rtt =
//       co_await gamma_ping_status(*client);
//
// The catalogue has no error type of its own: every failure is the core's
// CoreError, and an error answer becomes exactly the CoreError the core
// builds from its status and body.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/client.hpp"
#include "core/error.hpp"
#include "core/rate_limit.hpp"

namespace veltrane::gamma {

// The one place that names the service's default host: a placeholder that
// reaches nothing, so users pass `base_url`.
inline constexpr std::string_view kDefaultGammaBaseUrl = "https://gamma.veltrane.invalid";

// At most this many catalogue requests of one client are in flight at once.
inline constexpr std::uint64_t kGammaMaxConcurrent = 4;

struct GammaConfig {
  std::string base_url = std::string(kDefaultGammaBaseUrl);
  std::uint64_t timeout_ms = 30000;  // whole request
  std::uint64_t pool_size = 10;      // idle connections the client keeps in all, at most (0: none)
  // Neither is set by the Python classes: 4 permits and the policy
  // 500 ms / 10 s / 3 retries apply.
  std::optional<std::uint64_t> max_concurrent;
  std::optional<core::RetryPolicy> retry;
};

// The catalogue's client-side limits: 4000 requests per 10 s for the whole
// client and one rule per route family (first match wins, by path prefix,
// any method): "/comments" 200, "/tags" 200, "/markets" 300,
// "/public-search" 350, "/events" 500, "/status" 100, each per 10 s. Every
// other path ("/series", "/sports", "/teams", "/public-profile") meets the
// global quota alone. Each call makes a new, independent set of limiters.
std::shared_ptr<core::RateLimiter> make_gamma_rate_limiter();

// A new client: its own pool, quotas, pause and permits. Errors: Url when
// the base URL does not parse as an absolute URL, Network when the pool
// cannot be built. No other setting is checked: a timeout of 0 is no timeout.
std::expected<core::HttpClient, core::CoreError> new_gamma_client(GammaConfig config = {});

}  // namespace veltrane::gamma
