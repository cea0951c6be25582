#include "data/api/health.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "core/http.hpp"
#include "core/send.hpp"

namespace veltrane::data {

namespace {
// The path the quotas see for the health check: the base URL itself is sent.
constexpr std::string_view kHealthQuotaPath = "/";
}  // namespace

boost::asio::awaitable<std::expected<std::chrono::nanoseconds, DataError>> data_ping(
    core::HttpClient client) {
  core::Permit permit;
  if (client.semaphore()) permit = co_await core::acquire_request_permit(client.semaphore());
  if (client.rate_limiter())
    co_await core::wait_rate_limits(client.rate_limiter(), kHealthQuotaPath, std::nullopt);

  core::HttpRequest http;
  http.method = core::Method::Get;
  http.url = std::string(client.base_url().text());
  std::expected<core::TimedResponse, core::HttpError> timed =
      co_await core::exchange_head_timed(client, std::move(http));
  if (!timed) co_return std::unexpected(DataError(core::CoreError(std::move(timed.error()))));
  if (!core::is_success(timed->response.status)) {
    // The permit is held while the error answer is read.
    DataError error = data_error_from_response(std::move(timed->response));
    permit.release();
    co_return std::unexpected(std::move(error));
  }
  co_return timed->elapsed;
}

}  // namespace veltrane::data
