// One service's HTTP core: base URL, connection pool, limits and retry policy.
//
// `HttpClient` is cheap to copy: a copy owns its base URL text and shares the
// pool (Transport), the RateLimiter and the concurrency semaphore with the
// client it was copied from, so every copy meters its requests through the
// same pool, quotas, pause and permits. Nothing in it changes after it is made.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/rate_limit.hpp"
#include "core/semaphore.hpp"
#include "core/transport.hpp"
#include "core/url.hpp"

namespace veltrane::core {

struct RetryPolicy {
  std::uint64_t base_delay_ms = 500;
  std::uint64_t max_delay_ms = 10000;
  std::uint32_t max_retries = 3;
  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

struct ClientConfig {
  std::optional<std::uint64_t> max_concurrent;  // permits of the semaphore; none = no limit
  std::string base_url;
  std::uint64_t timeout_ms = 30000;  // whole request, connection set-up included
  std::uint64_t pool_size = 10;      // idle connections kept, at most; 0 = no reuse
  std::shared_ptr<RateLimiter> rate_limiter;  // null = no client-side limits
  RetryPolicy retry;
};

class HttpClient {
 public:
  const ParsedUrl& base_url() const noexcept { return base_url_; }
  const std::shared_ptr<Transport>& transport() const noexcept { return transport_; }
  const std::shared_ptr<RateLimiter>& rate_limiter() const noexcept { return rate_limiter_; }
  const RetryPolicy& retry() const noexcept { return retry_; }
  const std::shared_ptr<Semaphore>& semaphore() const noexcept { return semaphore_; }

 private:
  friend std::expected<HttpClient, CoreError> http_client_new(ClientConfig config);
  friend std::expected<HttpClient, CoreError> http_client_with_base_url(const HttpClient& client,
                                                                        std::string_view url);
  HttpClient(ParsedUrl base, std::shared_ptr<Transport> transport,
             std::shared_ptr<RateLimiter> limiter, RetryPolicy retry,
             std::shared_ptr<Semaphore> semaphore)
      : base_url_(std::move(base)),
        transport_(std::move(transport)),
        rate_limiter_(std::move(limiter)),
        retry_(retry),
        semaphore_(std::move(semaphore)) {}

  ParsedUrl base_url_;
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<RateLimiter> rate_limiter_;
  RetryPolicy retry_;
  std::shared_ptr<Semaphore> semaphore_;
};

// Builds the pool (whole-request timeout; a new connection's set-up, the
// module's connect attempts then the proxy's and TLS handshakes, ends 10 s
// after it began or at the call's time-out if sooner; no redirects,
// HTTP/1.1, no compression asked, proxies from the environment), parses the
// base URL, makes the semaphore. Errors: Network ("builder error") when the
// pool cannot be built, Url when the base URL does not parse.
std::expected<HttpClient, CoreError> http_client_new(ClientConfig config);

// A copy of `client` with another base URL, sharing pool, limiter and permits.
std::expected<HttpClient, CoreError> http_client_with_base_url(const HttpClient& client,
                                                               std::string_view url);

}  // namespace veltrane::core
