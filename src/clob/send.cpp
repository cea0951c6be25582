#include "clob/send.hpp"

#include <optional>
#include <utility>

#include "core/send.hpp"
#include "json/writer.hpp"

namespace veltrane::clob {

namespace asio = boost::asio;
using core::Method;

asio::awaitable<std::expected<std::string, ClobError>> clob_send_text(ClobRequest request) {
  std::expected<std::string, core::CoreError> joined =
      core::join_request_url(request.client, request.path);
  if (!joined) co_return std::unexpected(ClobError(std::move(joined.error())));

  // Written once: every attempt sends, and signs, the same text.
  std::optional<std::string> body_text;
  if (request.body) body_text = json::to_compact(*request.body);

  std::uint32_t attempt = 0;
  for (;;) {
    core::Permit permit = co_await core::acquire_request_permit(request.client);
    if (request.client.rate_limiter())
      co_await core::wait_rate_limits(request.client.rate_limiter(), request.path, request.method);

    if (request.signer) {
      auto taken = co_await core::signer_limit_acquire(request.signer->limit, request.signer->kind,
                                                       request.signer->batch);
      if (!taken) co_return std::unexpected(ClobError(taken.error()));
    }

    core::HttpRequest http;
    http.method = request.method;
    switch (request.method) {
      case Method::Get:
        break;  // a GET never carries a body
      case Method::Post:
      case Method::Put:
      case Method::Delete:
        if (body_text) {
          http.headers.emplace_back("content-type", "application/json");
          http.body = *body_text;
        }
        break;
      default:
        co_return std::unexpected(clob_validation_error("Unsupported HTTP method"));
    }
    http.url.reserve(joined->size() + 16 * request.query.size());
    http.url.append(*joined);
    core::append_query_pairs(http.url, request.query);

    std::optional<std::string_view> signed_body;
    if (body_text) signed_body = *body_text;
    auto authed = authenticate_clob_request(http, request.auth, request.path, request.method,
                                            signed_body, request.chain_id);
    if (!authed) co_return std::unexpected(std::move(authed.error()));

    core::ExchangeResult result = co_await core::exchange(request.client, std::move(http));
    if (!result) co_return std::unexpected(ClobError(core::CoreError(std::move(result.error()))));

    const std::optional<std::string_view> retry_after = core::get_retry_after_header(result->headers);
    core::pause_after_429(request.client, result->status, retry_after);
    if (request.signer) core::record_rate_limit_headers(*request.signer->limit, result->headers);

    const auto delay = core::retry_delay(request.client, result->status, attempt, retry_after);
    if (delay) {
      // Sleep without the permit; the answer is dropped unread.
      ++attempt;
      permit.release();
      co_await core::sleep_for(*delay);
      continue;
    }

    if (!core::is_success(result->status)) {
      // The permit is held while the error answer is read.
      ClobError error = clob_error_from_response(std::move(*result));
      permit.release();
      co_return std::unexpected(std::move(error));
    }
    permit.release();
    co_return core::read_response_text(std::move(result->body));
  }
}

asio::awaitable<std::expected<std::chrono::nanoseconds, ClobError>> clob_ping_client(
    core::HttpClient client) {
  core::HttpRequest http;
  http.url = client.base_url().text();
  const auto start = core::Clock::now();
  core::ExchangeResult result = co_await core::exchange(client, std::move(http));
  const auto end = core::Clock::now();
  if (!result) co_return std::unexpected(ClobError(core::CoreError(std::move(result.error()))));
  if (!core::is_success(result->status))
    co_return std::unexpected(clob_error_from_response(std::move(*result)));
  if (end <= start) co_return std::chrono::nanoseconds(0);
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);
}

}  // namespace veltrane::clob
