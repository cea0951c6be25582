// The trading-data health check: one timed GET of the main host's base URL
// itself.
#pragma once

#include <chrono>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "core/client.hpp"
#include "data/error.hpp"

namespace veltrane::data {

// A single attempt: a concurrency permit, then the shared pause and the
// quotas under the path "/" (100 per 10 s besides the global quota), then
// one GET of the base URL exactly as parsed, its own path included, with no
// query. The result is the time from sending to the arrival of a 2xx
// answer's head (the waits before are not counted, the body is never read),
// or the error: Network (the client's own timeout included), or the error
// built from any other answer (read whole while the permit is held). No
// retry, no pause after a 429; redirects are not followed.
boost::asio::awaitable<std::expected<std::chrono::nanoseconds, DataError>> data_ping(
    core::HttpClient client);

}  // namespace veltrane::data
