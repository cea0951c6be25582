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
//   ClobApi api = clob_api(**client);                          // clob/send.hpp
//
//   // Each route is a row (api/markets.hpp, api/health.hpp); one generic
//   // sender runs any of them with the row's arguments in order:
//   std::expected<OrderBook, ClobError> book =
//       co_await clob_send(routes::kBook, api, std::string(token_id));
//   json::Value v = json::to_value(*book);                    // what Python holds
//   // or the value in one pass, as the Python classes do:
//   auto value = co_await clob_send_value(routes::kBook, api, std::string(token_id));
//
//   // A condition id of "." or ".." would climb out of "/markets/" when the
//   // URL is joined: the request is refused (Validation) before it is sent.
//   auto market = co_await clob_send(routes::kMarket, api, std::string(condition_id));
//
//   // Health: server time (a route) and ping (a timed GET of the base URL).
//   auto time = co_await clob_send(routes::kServerTime, api);
//   std::expected<std::chrono::nanoseconds, ClobError> rtt = co_await clob_ping(api);
//
// Every sender builds its request at the call (the coroutine owns it, nothing
// refers back to the arguments) and completes with the record or a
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
  std::uint64_t pool_size = 10;      // idle connections the client keeps in all, at most (0: none)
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
