// The order-book service client: one HTTP core with the service's quotas,
// the signer limit and the chain id, shared by every Python object made from
// one `ClobClient` / `ClobClientSync`.
//
// How the Python client classes use this service (one call, start to end):
//
//   using namespace veltrane::clob;
//
//   // Construction (ClobClient.__new__ / ClobClientSync.__new__). Every
//   // setting is optional; the defaults are the service's fixed ones.
//   ClobConfig config;
//   config.base_url = "https://clob.example.test";  // default kDefaultClobBaseUrl
//   config.timeout_ms = 5000;                       // default 30000
//   config.pool_size = 4;                           // default 10
//   std::expected<std::shared_ptr<const ClobClientValue>, ClobError> client =
//       build_clob_client(std::move(config));
//   // An error (a base URL that does not parse, say "URL error: relative URL
//   // without a base") is raised from the constructor like any ClobError.
//
//   // Per call: a fresh API value (a copy of the HttpClient, sharing the
//   // pool, the quotas, the pause and the permits).
//   ClobMarketsApi markets = clob_markets_api(**client);   // ClobMarkets methods
//   ClobHealthApi health = clob_health_api(**client);      // ClobHealth methods
//
//   // Build, then await the sender (api/markets.hpp, api/health.hpp):
//   ClobRequest r = build_clob_book_request(markets, token_id);
//   std::expected<OrderBook, ClobError> book = co_await clob_send_order_book(std::move(r));
//   json::Value v = serialize_order_book(std::move(*book));  // clob/records
//
//   // `get` is the one builder that can refuse: a condition id of "." or
//   // ".." would climb out of "/markets/" when the URL is joined.
//   auto req = build_clob_market_request(markets, condition_id);
//   if (!req) { /* raise req.error() (a Validation error) at once */ }
//   auto market = co_await clob_send_market(std::move(*req));
//
//   // calculate_price builds and sends in one call:
//   auto price = co_await clob_calculate_price(markets, token_id, Side::Sell, amount);
//
//   // Health: server time and ping.
//   auto time = co_await clob_send_server_time(build_clob_server_time_request(health));
//   std::expected<std::chrono::nanoseconds, ClobError> rtt = co_await clob_ping(health);
//
// Every sender takes its request by value and completes with the record or a
// ClobError; its display() is the exception message and the class follows
// from its words. Senders honour Asio cancellation: a cancelled call returns
// its permit, removes the transfer and delivers nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "clob/error.hpp"
#include "core/client.hpp"
#include "core/rate_limit.hpp"
#include "core/signer_limit.hpp"

namespace veltrane::clob {

// The one place that names the service's default host: a placeholder that
// reaches nothing, so users pass `base_url`.
inline constexpr std::string_view kDefaultClobBaseUrl = "https://clob.veltrane.invalid";

// The chain id put into the wallet signature's domain: the main chain, or the
// test chain when a client is built for it (none is, in this module).
inline constexpr std::uint64_t kClobChainId = 137;
inline constexpr std::uint64_t kClobAlternateChainId = 80002;

struct ClobConfig {
  std::string base_url = std::string(kDefaultClobBaseUrl);
  std::uint64_t timeout_ms = 30000;  // whole request
  std::uint64_t pool_size = 10;      // idle connections kept per host
};

struct ClobClientValue {
  core::HttpClient client;
  std::shared_ptr<core::SignerLimit> signer_limit;
  std::uint64_t chain_id = kClobChainId;
};

// The service's client-side limits: 9000 requests per 10 s for the whole
// client, and the per-route rule table (first match wins). Each call makes a
// new, independent set of limiters.
std::shared_ptr<core::RateLimiter> make_clob_rate_limiter();

// A new client: its own pool (at most 8 requests in flight), quotas, pause
// and signer limit (tier Standard); retries 3 times from 500 ms up to 10 s.
std::expected<std::shared_ptr<const ClobClientValue>, ClobError> build_clob_client(
    ClobConfig config = {});

}  // namespace veltrane::clob
