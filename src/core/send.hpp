// The one send pipeline, shared by every service, and its building blocks.
//
// A call is a `Request` (client, method, path, query pairs, headers, body
// text) and a service: a small struct that names the service's error type
// and how the pipeline's failures and error answers become it, plus the
// optional hooks a service needs. The catalogue service, say:
//
//   using namespace veltrane::core;
//
//   struct GammaService {
//     using Error = GammaError;                       // wraps CoreError
//     static Error from_core(CoreError e) { return Error(std::move(e)); }
//     static Error from_answer(Response&& a) { return Error(core_error_from_response(std::move(a))); }
//   };
//
//   // The decoder reads the whole text and owns the trailing-whitespace test.
//   auto read_tags = [](std::string_view text) { return json::from_text<std::vector<Tag>>(text); };
//
//   boost::asio::awaitable<std::expected<std::vector<Tag>, GammaError>> list_tags(HttpClient client) {
//     Request r = request_push_u32(Request(std::move(client), "/tags"), "limit", 10);
//     co_return co_await send_decoded(std::move(r), GammaService{}, read_tags);
//   }
//
// Optional hooks, each used only when the service has it:
//   awaitable<std::expected<void, Error>> before_send()
//       per attempt, after the quotas and before the request is built (the
//       order book's signer limit); an error ends the call.
//   std::expected<void, Error> authenticate(HttpRequest& attempt, const Request& request)
//       per attempt, adds the authentication headers; an error ends the call.
//   void after_answer(const Headers& headers)
//       per answer, before the retry decision (the signer limit's headers).
//
// Per attempt the pipeline takes a concurrency permit, waits on the shared
// pause and the quotas (by path and method), runs before_send, builds the
// request (URL with the query pairs, the request's headers, its body with
// "content-type: application/json" for POST, PUT and DELETE; any other method
// than those and GET is a Validation error), runs authenticate, sends, reads
// Retry-After, sets the pause after a 429, runs after_answer and asks
// retry_delay; a retry gives the permit back before sleeping. An error answer
// becomes the service's error while the permit is still held; a success
// gives the permit back before its body is decoded.
//
// Cancellation: every awaitable here honours Asio per-operation cancellation
// (the awaiting coroutine's cancellation slot; terminal cancellation is
// enough). Cancelling at any point gives a held permit back at once, removes
// the transfer from the transport, abandons a sleep or rate-limit wait, and
// delivers nothing: the coroutine unwinds with operation_aborted. Spawn
// requests on a strand and emit the cancellation signal on that strand.
//
// g++ 12 destroys a brace-initialised temporary inside a co_await expression
// twice: build such values (HttpRequest{...}, a service) as named locals first.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/body_buffers.hpp"
#include "core/client.hpp"
#include "core/error.hpp"
#include "core/http.hpp"
#include "core/rate_limit.hpp"
#include "core/request.hpp"
#include "core/retry.hpp"
#include "core/semaphore.hpp"
#include "core/threads.hpp"
#include "core/transport.hpp"

namespace veltrane::core {

// ---- building blocks -------------------------------------------------------

// The request URL: `path` joined onto the client's base URL (a path beginning
// with "/" replaces the base URL's path and query). Error: Url.
std::expected<std::string, CoreError> join_request_url(const HttpClient& client,
                                                       std::string_view path);

// The joined URL with the request's query pairs appended (a fresh copy per attempt).
std::string request_url_with_query(std::string_view joined, const Request& request);

// One attempt's request: the method, the joined URL with the query pairs, the
// request's headers, and for POST, PUT and DELETE its body (when it has one)
// after a "content-type: application/json" header; a GET never carries a
// body. Any other method: Validation("Unsupported HTTP method").
std::expected<HttpRequest, CoreError> build_http_request(const Request& request,
                                                         std::string_view joined);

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

// An error answer (a status outside 200-299) whose body breaks off, by a
// dropped connection or the whole-request timeout, is still that answer: it
// counts as having the empty body, so the status keeps deciding the retry
// and the error. `result` becomes that answer (status and headers, empty
// body); any other result is left as it is, and a 2xx answer whose body
// cannot be read stays the network error. A body that memory could not hold
// did not break off: it stays that error, whatever the status.
void keep_error_answer(ExchangeResult& result);

// One exchange that waits only for the head of a 2xx answer (its body is
// never read; other answers are read whole, see keep_error_answer), timed on
// the monotonic clock around the exchange. The whole-request timeout bounds
// the wait.
struct TimedResponse {
  Response response;
  std::chrono::nanoseconds elapsed{0};
};
boost::asio::awaitable<std::expected<TimedResponse, HttpError>> exchange_head_timed(
    HttpClient client, HttpRequest request);

// The first Retry-After value, when every byte of it is a tab or 0x20..0x7E.
std::optional<std::string_view> get_retry_after_header(const Headers& headers) noexcept;

// Sleeps on the awaiting coroutine's executor; honours cancellation. A delay
// too long for the clock sleeps until the clock's end.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);

// The body as text: UTF-8, each invalid sequence replaced by U+FFFD. Moves
// the bytes through untouched when they are valid already.
std::string read_response_text(std::string body);

// The same for a whole answer: a body the transport already found valid is
// taken as it is.
std::string read_response_text(Response&& answer);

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

// ---- services ----------------------------------------------------------------

template <class S>
concept SendService = requires(S& s, CoreError core, Response answer) {
  typename S::Error;
  { s.from_core(std::move(core)) } -> std::same_as<typename S::Error>;
  { s.from_answer(std::move(answer)) } -> std::same_as<typename S::Error>;
};

template <class S>
concept HasBeforeSend = requires(S& s) { s.before_send(); };
template <class S>
concept HasAuthenticate = requires(S& s, HttpRequest& attempt, const Request& request) {
  { s.authenticate(attempt, request) } -> std::same_as<std::expected<void, typename S::Error>>;
};
template <class S>
concept HasAfterAnswer = requires(S& s, const Headers& headers) { s.after_answer(headers); };

// The core's own errors, no hooks.
struct CoreService {
  using Error = CoreError;
  static CoreError from_core(CoreError error) { return error; }
  static CoreError from_answer(Response&& answer) { return core_error_from_response(std::move(answer)); }
};

// A service made of an error builder alone: `on_error(Response&&) -> E` turns
// an error answer into E, and the pipeline's failures reach E as E(CoreError).
template <class OnError>
struct ErrorBuilderService {
  using Error = std::invoke_result_t<OnError&, Response&&>;
  OnError on_error;
  Error from_core(CoreError error) { return to_service_error<Error>(std::move(error)); }
  Error from_answer(Response&& answer) { return on_error(std::move(answer)); }
};

// ---- the pipeline ----------------------------------------------------------

namespace detail {

// Answers from this size up are read on the workers (threads.hpp) when the
// request runs on an exchange thread: reading one takes long enough to hold
// up every other transfer of that thread. Smaller ones are read where they
// arrived: the hop to a worker and back costs two thread wake-ups, more
// than reading a book or a list of a few MB. A blocking call reads its
// answer on its own (waiting) thread, whatever the size.
inline constexpr std::size_t kReadElsewhereBytes = 4 * 1024 * 1024;

// `f()` run on the workers; the awaiting coroutine resumes on its own
// executor with the result.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> on_workers(F f) {
  // Named, not a temporary of the co_await expression (see above).
  auto run = [f = std::move(f)]() mutable -> boost::asio::awaitable<std::optional<R>> {
    co_return std::optional<R>(f());
  };
  auto op = boost::asio::co_spawn(worker_executor(), std::move(run), boost::asio::use_awaitable);
  std::optional<R> out = co_await std::move(op);
  co_return std::move(*out);
}

// The one loop. Joins the URL, runs the attempts, turns an error answer into
// the service's error while the permit is held, and hands a 2xx answer to
// `finish(Response&&, S&)` once the permit is back (on the workers for a
// large answer).
template <SendService S, class Finish,
          class R = std::invoke_result_t<Finish&, Response&&, S&>>
boost::asio::awaitable<R> run_pipeline(Request request, S service, Finish finish) {
  using E = typename S::Error;
  std::expected<std::string, CoreError> joined = join_request_url(request.client, request.path);
  if (!joined) co_return std::unexpected(service.from_core(std::move(joined.error())));

  std::uint32_t attempt = 0;
  for (;;) {
    Permit permit;
    if (request.client.semaphore()) permit = co_await acquire_request_permit(request.client.semaphore());
    if (request.client.rate_limiter())
      co_await wait_rate_limits(request.client.rate_limiter(), request.path, request.method);

    if constexpr (HasBeforeSend<S>) {
      std::expected<void, E> ready = co_await service.before_send();
      if (!ready) co_return std::unexpected(std::move(ready.error()));
    }

    std::expected<HttpRequest, CoreError> http = build_http_request(request, *joined);
    if (!http) co_return std::unexpected(service.from_core(std::move(http.error())));
    if constexpr (HasAuthenticate<S>) {
      std::expected<void, E> authed = service.authenticate(*http, std::as_const(request));
      if (!authed) co_return std::unexpected(std::move(authed.error()));
    }

    ExchangeResult result = co_await exchange(request.client, std::move(*http));
    keep_error_answer(result);
    if (!result) co_return std::unexpected(service.from_core(CoreError(std::move(result.error()))));

    const std::optional<std::string_view> retry_after = get_retry_after_header(result->headers);
    pause_after_429(request.client, result->status, retry_after);
    if constexpr (HasAfterAnswer<S>) service.after_answer(std::as_const(result->headers));

    const auto delay = retry_delay(request.client, result->status, attempt, retry_after);
    if (delay) {
      // Sleep without the permit; the answer is dropped unread.
      ++attempt;
      permit.release();
      co_await sleep_for(*delay);
      continue;
    }

    if (!is_success(result->status)) {
      // The permit is held while the error answer is read.
      E error = service.from_answer(std::move(*result));
      permit.release();
      co_return std::unexpected(std::move(error));
    }
    permit.release();
    if (result->body.size() >= kReadElsewhereBytes && !on_caller_context()) {
      auto read = [&finish, &service, answer = std::move(*result)]() mutable {
        return finish(std::move(answer), service);
      };
      co_return co_await on_workers(std::move(read));
    }
    co_return finish(std::move(*result), service);
  }
}

}  // namespace detail

template <class S>
using service_error_of = typename S::Error;

// The 2xx answer of the call (retrying 429 and 425 as the client's policy
// says), or the service's error: Url, Network, an unsupported method, a
// hook's error, or the error built from a non-2xx answer.
template <SendService S>
boost::asio::awaitable<std::expected<Response, service_error_of<S>>> send_with_retries(
    Request request, S service) {
  return detail::run_pipeline(std::move(request), std::move(service),
                              [](Response&& answer, S&) -> std::expected<Response, service_error_of<S>> {
                                return std::move(answer);
                              });
}

// The same with the core's errors.
boost::asio::awaitable<std::expected<Response, CoreError>> send_with_retries(Request request);

// The 2xx answer's body as text (invalid UTF-8 replaced).
template <SendService S>
boost::asio::awaitable<std::expected<std::string, service_error_of<S>>> send_text(Request request,
                                                                                 S service) {
  return detail::run_pipeline(std::move(request), std::move(service),
                              [](Response&& answer, S&) -> std::expected<std::string, service_error_of<S>> {
                                return read_response_text(std::move(answer));
                              });
}

template <class Decode>
using decoded_type_t = typename std::invoke_result_t<Decode&, std::string_view>::value_type;
template <class OnError>
using service_error_t = std::invoke_result_t<OnError&, Response&&>;

// The 2xx answer decoded: `decode(std::string_view text) -> std::expected<T,
// json::Error>` reads the whole body text (trailing non-whitespace is its
// error); a decode error reaches the service as CoreError Serialization.
template <SendService S, class Decode, class T = decoded_type_t<Decode>>
boost::asio::awaitable<std::expected<T, service_error_of<S>>> send_decoded(Request request,
                                                                          S service,
                                                                          Decode decode) {
  using E = service_error_of<S>;
  return detail::run_pipeline(
      std::move(request), std::move(service),
      [decode = std::move(decode)](Response&& answer, S& svc) mutable -> std::expected<T, E> {
        std::string text = read_response_text(std::move(answer));
        auto value = decode(std::string_view(text));
        give_body_buffer(std::move(text));  // nothing decoded points into the text
        if (!value) return std::unexpected(svc.from_core(CoreError(std::move(value.error()))));
        return std::move(*value);
      });
}

// The same with an error builder: `on_error(Response&&) -> E` turns a non-2xx
// answer into the service's error; the pipeline's own failures (URL, network,
// JSON) reach it as E(CoreError), so a wrapping error needs a constructor
// from CoreError.
template <class Decode, class OnError, class T = decoded_type_t<Decode>,
          class E = service_error_t<OnError>>
boost::asio::awaitable<std::expected<T, E>> send_request(Request request, Decode decode,
                                                         OnError on_error) {
  return send_decoded(std::move(request), ErrorBuilderService<OnError>{std::move(on_error)},
                      std::move(decode));
}

// The single attempt of a health check: permit, shared pause and quotas, one
// request, timed on the monotonic clock around the exchange, which ends as
// soon as a 2xx head has arrived (the body is never read). No Retry-After, no
// pause after 429, no retry.
struct TimedAnswer {
  Response response;
  Permit permit;
  std::chrono::nanoseconds elapsed{0};
};
boost::asio::awaitable<std::expected<TimedAnswer, CoreError>> send_once_timed(Request request);

// The elapsed time for a 2xx answer, the service's error otherwise.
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
