/*
 * Connects order-book requests to the core send pipeline. split_clob_request divides a ClobRequest
 * into the core request and a ClobService, whose hooks charge the signer limit, sign attempts,
 * read rate-limit headers and convert errors; clob_send_text hands both halves to core::send_text.
 * The ping uses neither half and calls the timed exchange directly.
 */
#include "clob/send.hpp"

#include <optional>
#include <utility>

#include "core/send.hpp"
#include "core/threads.hpp"
#include "json/writer.hpp"

namespace veltrane::clob {

namespace asio = boost::asio;

ClobApi clob_api(const ClobClientValue& value) { return ClobApi{value.client, value.chain_id}; }

ClobError ClobService::from_core(core::CoreError error) { return ClobError(std::move(error)); }

ClobError ClobService::from_answer(core::Response&& answer) {
  return clob_error_from_response(std::move(answer));
}

asio::awaitable<std::expected<void, ClobError>> ClobService::before_send() {
  if (!signer) co_return std::expected<void, ClobError>();
  auto taken = co_await core::signer_limit_acquire(signer->limit, signer->kind, signer->batch);
  if (!taken) co_return std::unexpected(ClobError(taken.error()));
  co_return std::expected<void, ClobError>();
}

std::expected<void, ClobError> ClobService::authenticate(core::HttpRequest& attempt,
                                                         const core::Request& request) const {
  // The body text is signed as written, the same on every attempt.
  std::optional<std::string_view> signed_body;
  // signed_body only borrows the text, which `request` keeps alive for the whole call.
  if (request.body) signed_body = *request.body;
  // Signing goes into OpenSSL (HMAC-SHA256), on a blocking call's own
  // thread too: through the caller gate (core/threads.hpp).
  core::GatePass pass;
  return authenticate_clob_request(attempt, auth, request.path, request.method, signed_body,
                                   chain_id);
}

void ClobService::after_answer(const core::Headers& headers) {
  // A slot must carry a non-null limit, since it is dereferenced here.
  if (signer) core::record_rate_limit_headers(*signer->limit, headers);
}

std::pair<core::Request, ClobService> split_clob_request(ClobRequest request) {
  core::Request core_request(std::move(request.client), request.method, std::move(request.path));
  core_request.query = std::move(request.query);
  // Written once: every attempt sends, and signs, the same text.
  if (request.body) core_request.body = json::to_compact(*request.body);
  return {std::move(core_request),
          ClobService{std::move(request.auth), std::move(request.signer), request.chain_id}};
}

// The request is taken by value because a coroutine can outlive the caller's expression, and a
// reference could then dangle.
asio::awaitable<std::expected<std::string, ClobError>> clob_send_text(ClobRequest request) {
  std::pair<core::Request, ClobService> parts = split_clob_request(std::move(request));
  co_return co_await core::send_text(std::move(parts.first), std::move(parts.second));
}

asio::awaitable<std::expected<std::chrono::nanoseconds, ClobError>> clob_ping_client(
    core::HttpClient client) {
  core::HttpRequest http;
  // The URL has to be read before `client` is moved into the exchange below.
  http.url = client.base_url().text();
  auto timed = co_await core::exchange_head_timed(std::move(client), std::move(http));
  if (!timed) co_return std::unexpected(ClobError(core::CoreError(std::move(timed.error()))));
  // An error status still counts as a completed exchange, so without this check a 500 answer would
  // be reported as a successful ping.
  if (!core::is_success(timed->response.status))
    co_return std::unexpected(clob_error_from_response(std::move(timed->response)));
  co_return timed->elapsed;
}

ClobResult<json::Value> clob_send_value_built(
    std::expected<core::Request, core::CoreError> request, std::uint64_t chain_id,
    core::ValueReader read) {
  // This function is not a coroutine itself: send_built takes its arguments by value into its own
  // frame, so none of the parameters here has to survive the return.
  return detail::send_built(std::move(request), chain_id, read);
}

}  // namespace veltrane::clob
