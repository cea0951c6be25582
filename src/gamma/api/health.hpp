// The catalogue health check: one timed GET of "/status".
#pragma once

#include <chrono>
#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/client.hpp"
#include "core/error.hpp"

namespace veltrane::gamma {

inline constexpr std::string_view kStatusPath = "/status";

// A single attempt: a concurrency permit, the shared pause and the quotas
// ("/status" is 100 per 10 s), then one GET. The result is the time from
// sending to the arrival of a 2xx answer's head (the waits before it are
// not counted, and its body is never read), or the error: Url, Network
// (the client's own timeout included), or the error built from a non-2xx
// answer (read whole for its message). No retry, no Retry-After, no pause
// after a 429; redirects are not followed, so a 3xx is an error answer.
// The Python layer shows the time as float seconds.
boost::asio::awaitable<std::expected<std::chrono::nanoseconds, core::CoreError>> gamma_ping_status(
    core::HttpClient client);

}  // namespace veltrane::gamma
