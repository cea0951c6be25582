/*
 * Runs the health check by giving the core one request and the catalogue's own error builder.
 */
#include "gamma/api/health.hpp"

#include <string>
#include <utility>

#include "core/request.hpp"
#include "core/send.hpp"
#include "gamma/send.hpp"

namespace veltrane::gamma {

boost::asio::awaitable<std::expected<std::chrono::nanoseconds, core::CoreError>> gamma_ping_status(
    core::HttpClient client) {
  // Held by value, the client stays valid while the coroutine is suspended.
  core::Request request(std::move(client), core::Method::Get, std::string(kStatusPath));
  co_return co_await core::send_health_check(std::move(request), &gamma_error_from_response);
}

}  // namespace veltrane::gamma
