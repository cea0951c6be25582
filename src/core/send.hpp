// The send pipeline shared by the services, and its building blocks.
//
// A route call of the catalogue or trading-data service is one `Request`
// handed to `send_request` with a decoder for the 2xx body and an error
// builder for any other answer:
//
//   using namespace veltrane::core;
//
//   // The decoder reads the whole text and owns the trailing-whitespace test.
//   auto read_tags = [](std::string_view text) { return json::from_text<std::vector<Tag>>(text); };
//   // Non-2xx answers become the service's error; the body is already here.
//   auto gamma_error = [](Response&& answer) { return core_error_from_response(std::move(answer)); };
//
//   boost::asio::awaitable<std::expected<std::vector<Tag>, CoreError>> list_tags(HttpClient client) {
//     Request r = request_push_u32(Request(std::move(client), "/tags"), "limit", 10);
//     co_return co_await send_request(std::move(r), read_tags, gamma_error);
//   }
//
// The service's error type E is whatever the error builder returns; the
// pipeline's own failures (URL, network, JSON) reach it as E(CoreError), so a
// wrapping error (DataError) needs a constructor from CoreError.
//
// Per attempt the pipeline takes a concurrency permit, waits on the rate
// limits, sends, reads Retry-After, sets the pause after a 429 and asks
// retry_delay; a retry gives the permit back before sleeping. The permit is
// released before a success body is decoded and after an error answer has
// been turned into the error.
//
// Cancellation: every awaitable here honours Asio per-operation cancellation
// (the awaiting coroutine's cancellation slot; terminal cancellation is
// enough). Cancelling at any point gives a held permit back at once, removes
// the transfer from the transport, abandons a sleep or rate-limit wait, and
// delivers nothing: the coroutine unwinds with operation_aborted. Spawn
// requests on a strand and emit the cancellation signal on that strand.
//
// A pipeline variant (the order-book one: own method, body, headers, signer
// limit) is assembled from the building blocks below: join_request_url,
// acquire_request_permit, wait_rate_limits (rate_limit.hpp), exchange,
// get_retry_after_header, pause_after_429 and retry_delay (retry.hpp),
// sleep_for, read_response_text, core_error_from_response. One attempt:
//
//   Permit permit = co_await acquire_request_permit(client);
//   co_await wait_rate_limits(client.rate_limiter(), path, Method::Post);
//   HttpRequest http{Method::Post, url_with_query, {{"content-type", "application/json"}}, body};
//   ExchangeResult result = co_await exchange(client, std::move(http));
//   if (!result) co_return std::unexpected(CoreError(std::move(result.error())));
//   auto retry_after = get_retry_after_header(result->headers);
//   pause_after_429(client, result->status, retry_after);
//   if (auto delay = retry_delay(client, result->status, attempt, retry_after)) {
//     ++attempt; permit.release(); co_await sleep_for(*delay); continue;
//   }
//
// g++ 12 destroys a brace-initialised temporary inside a co_await expression
// twice: build such values (HttpRequest{...}) as named locals first, as above.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/client.hpp"
#include "core/error.hpp"
#include "core/rate_limit.hpp"
#include "core/request.hpp"
#include "core/retry.hpp"
#include "core/semaphore.hpp"
#include "core/transport.hpp"

namespace veltrane::core {

// ---- building blocks -------------------------------------------------------

// The request URL: `path` joined onto the client's base URL (a path beginning
// with "/" replaces the base URL's path and query). Error: Url.
std::expected<std::string, CoreError> join_request_url(const HttpClient& client,
                                                       std::string_view path);

// The joined URL with the request's query pairs appended (a fresh copy per attempt).
std::string request_url_with_query(std::string_view joined, const Request& request);

// One permit of the client's semaphore, first come first served; an empty
// permit at once when the client has none. Cancelling while queued leaves
// the queue and takes nothing.
boost::asio::awaitable<Permit> acquire_request_permit(std::shared_ptr<Semaphore> semaphore);
inline boost::asio::awaitable<Permit> acquire_request_permit(const HttpClient& client) {
  return acquire_request_permit(client.semaphore());
}

// One HTTP exchange on the client's pool, within its whole-request timeout:
// the whole answer (status, headers, body) or the HTTP client's error. The
// client must outlive the await (it does when co_awaited directly).
inline auto exchange(const HttpClient& client, HttpRequest request) {
  return client.transport()->async_exchange(std::move(request), boost::asio::use_awaitable);
}

// The first Retry-After value, when every byte of it is a tab or 0x20..0x7E.
std::optional<std::string_view> get_retry_after_header(const Headers& headers) noexcept;

// Sleeps on the awaiting coroutine's executor; honours cancellation. A delay
// too long for the clock sleeps until the clock's end.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);

// The body as text: UTF-8, each invalid sequence replaced by U+FFFD. Moves
// the bytes through untouched when they are valid already.
std::string read_response_text(std::string body);

// The CoreError for a non-2xx answer: core_error_from_status of its status and
// its body read as text.
CoreError core_error_from_response(Response&& answer);

// Converts a pipeline failure into the service's error type.
template <class E>
E to_service_error(CoreError error) {
  if constexpr (std::is_same_v<E, CoreError>)
    return error;
  else
    return E(std::move(error));
}

inline bool is_success(std::uint16_t status) noexcept { return status >= 200 && status <= 299; }

// ---- the pipeline ----------------------------------------------------------

// The final answer of a call and the permit it still holds (released by the
// caller: before decoding a success, after building an error).
struct Answer {
  Response response;
  Permit permit;
};

// Joins the URL and runs the attempts: permit, rate limits (no method), GET
// with the query pairs, Retry-After, pause after 429, retry decision and
// back-off sleep. Returns the answer that was not retried (2xx or not), or
// Url / Network.
boost::asio::awaitable<std::expected<Answer, CoreError>> send_with_retries(Request request);

template <class Decode>
using decoded_type_t = typename std::invoke_result_t<Decode&, std::string_view>::value_type;
template <class OnError>
using service_error_t = std::invoke_result_t<OnError&, Response&&>;

// `decode(std::string_view text) -> std::expected<T, json::Error>` reads the
// whole body text (trailing non-whitespace is its error); `on_error(Response&&)
// -> E` turns a non-2xx answer into the service's error.
template <class Decode, class OnError, class T = decoded_type_t<Decode>,
          class E = service_error_t<OnError>>
boost::asio::awaitable<std::expected<T, E>> send_request(Request request, Decode decode,
                                                         OnError on_error) {
  std::expected<Answer, CoreError> answer = co_await send_with_retries(std::move(request));
  if (!answer) co_return std::unexpected(to_service_error<E>(std::move(answer.error())));
  if (!is_success(answer->response.status)) {
    E error = on_error(std::move(answer->response));
    answer->permit.release();
    co_return std::unexpected(std::move(error));
  }
  answer->permit.release();
  std::string text = read_response_text(std::move(answer->response.body));
  auto value = decode(std::string_view(text));
  if (!value) co_return std::unexpected(to_service_error<E>(CoreError(std::move(value.error()))));
  co_return std::move(*value);
}

// The single attempt of a health check: permit, rate limits (no method), one
// GET with the query pairs, timed on the monotonic clock around the exchange.
// No Retry-After, no pause after 429, no retry.
struct TimedAnswer {
  Response response;
  Permit permit;
  std::chrono::nanoseconds elapsed{0};
};
boost::asio::awaitable<std::expected<TimedAnswer, CoreError>> send_once_timed(Request request);

// The elapsed time for a 2xx answer (its body is not looked at), the service's
// error otherwise.
template <class OnError, class E = service_error_t<OnError>>
boost::asio::awaitable<std::expected<std::chrono::nanoseconds, E>> send_health_check(
    Request request, OnError on_error) {
  std::expected<TimedAnswer, CoreError> answer = co_await send_once_timed(std::move(request));
  if (!answer) co_return std::unexpected(to_service_error<E>(std::move(answer.error())));
  if (!is_success(answer->response.status)) {
    E error = on_error(std::move(answer->response));
    answer->permit.release();
    co_return std::unexpected(std::move(error));
  }
  co_return answer->elapsed;
}

}  // namespace veltrane::core
