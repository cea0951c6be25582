/*
 * Turns a Request into an HttpRequest, sends it once with its time measured, and reads answers
 * back as text or as a CoreError. A single send runs in a fixed order: join the URL, take a
 * semaphore permit, wait for the rate limits, build the request, exchange. Expected failures
 * travel as std::expected values, while failing to get a permit is thrown. The permit leaves with
 * the answer, so its slot stays taken until the caller lets go of it.
 */
#include "core/send.hpp"

#include <new>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/errc.hpp>
#include <boost/system/system_error.hpp>

#include "core/timed_wait.hpp"
#include "json/utf8.hpp"

namespace veltrane::core {

namespace asio = boost::asio;

// The length test adds the two sizes without joining them, so the URL is put together by hand only
// for the error text. The query is not counted here, as it is appended later.
std::expected<std::string, CoreError> join_request_url(const HttpClient& client, std::string_view path) {
  if (path.size() + client.base_url().text().size() >= kMaxUrlBytes) {
    // Longer than the HTTP client sends (a caller's text in a path
    // segment): refused the way a long query is refused, before sending.
    std::string url(client.base_url().text());
    // Keeps one slash at the seam: a base ending in "/" and a path "/a/b" meet as "/a/b", not
    // "//a/b".
    if (!url.empty() && url.back() == '/' && path.starts_with('/')) url.pop_back();
    url += path;
    return std::unexpected(CoreError(HttpError{HttpError::Kind::Builder, redact_userinfo(url), 3, "URL too long"}));
  }
  auto joined = client.base_url().join(path);
  if (!joined) return std::unexpected(CoreError(joined.error()));
  return std::move(*joined);
}

// The reserve is only an estimate of 16 bytes for each query entry, so 3 entries add 48 to the
// joined length; longer ones just make the string grow.
std::string request_url_with_query(std::string_view joined, const Request& request) {
  std::string url;
  if (!request.query.empty()) url.reserve(joined.size() + 16 * request.query.size());
  url.append(joined);
  append_query_pairs(url, request.query);
  return url;
}

std::expected<HttpRequest, CoreError> build_http_request(const Request& request,
                                                         std::string_view joined) {
  HttpRequest http;
  http.method = request.method;
  // A body on a GET is dropped without an error, and no content-type is added for it.
  const bool with_body = request.method != Method::Get && request.body.has_value();
  switch (request.method) {
    case Method::Get:
    case Method::Post:
    case Method::Put:
    case Method::Delete:
      break;
    // Reached by a method value outside the four above, such as one cast from an integer.
    default:
      return std::unexpected(CoreError(CoreError::Validation{"Unsupported HTTP method"}));
  }
  http.headers.reserve(request.headers.size() + (with_body ? 1 : 0));
  if (with_body) http.headers.emplace_back("content-type", "application/json");
  http.headers.insert(http.headers.end(), request.headers.begin(), request.headers.end());
  if (with_body) http.body = *request.body;  // every attempt sends the same text
  http.url = request_url_with_query(joined, request);
  return http;
}

// A null semaphore means no limit and yields an empty permit, whose release does nothing.
asio::awaitable<Permit> acquire_request_permit(std::shared_ptr<Semaphore> semaphore) {
  if (!semaphore) co_return Permit();
  // Fails also when a permit is free but others are queued, so a newcomer cannot overtake them.
  if (auto p = semaphore->try_acquire()) co_return std::move(*p);
  // as_tuple delivers the error as a value instead of throwing it, so that a memory failure can be
  // told apart from a cancellation below.
  std::tuple<boost::system::error_code, Permit> got =
      co_await semaphore->async_acquire(asio::as_tuple(asio::use_awaitable));
  const boost::system::error_code ec = std::get<0>(got);
  // No memory to wait with: a memory failure like any other of the request.
  if (ec == boost::system::errc::not_enough_memory) throw std::bad_alloc();
  if (ec) throw boost::system::system_error(ec);
  co_return std::move(std::get<1>(got));
}

// A value with any byte other than a tab or 0x20 to 0x7E counts as no header at all.
std::optional<std::string_view> get_retry_after_header(const Headers& headers) noexcept {
  auto v = headers.get("retry-after");
  if (!v) return std::nullopt;
  for (unsigned char c : *v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  return v;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  const auto now = Clock::now();
  // Adding a very long duration to now would overflow the time point, so a duration that reaches
  // the room left becomes the latest time point instead.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  const auto deadline = duration >= room ? Clock::time_point::max() : now + duration;
  co_await wait_until(deadline);
}

std::string read_response_text(std::string body) {
  if (json::utf8_valid(body)) return body;
  return json::utf8_lossy(body);
}

std::string read_response_text(Response&& answer) {
  if (answer.body_is_utf8) return std::move(answer.body);
  return read_response_text(std::move(answer.body));
}

CoreError core_error_from_response(Response&& answer) {
  // The move is only a cast to a reference, and the callee takes nothing but the body, so
  // answer.status is still valid on the next line.
  const std::string text = read_response_text(std::move(answer));
  return core_error_from_status(answer.status, text);
}

asio::awaitable<std::expected<Response, CoreError>> send_with_retries(Request request) {
  return send_with_retries(std::move(request), CoreService{});
}

// When reading the body failed after an error status had arrived, the status matters more than the
// broken body: a 503 cut short becomes an answer with status 503 and no body text, while a 200 cut
// short stays an error.
void keep_error_answer(ExchangeResult& result) {
  if (result) return;
  HttpError& error = result.error();
  if (error.kind != HttpError::Kind::Body || error.status == 0 || is_success(error.status) ||
      error.out_of_memory())
    return;
  Response answer;
  answer.status = error.status;
  answer.headers = std::move(error.headers);
  // This assignment destroys the object that `error` refers to, so its status and headers are
  // taken out before it.
  result = std::move(answer);
}

asio::awaitable<std::expected<TimedResponse, HttpError>> exchange_head_timed(HttpClient client,
                                                                             HttpRequest request) {
  request.head_only_on_success = true;
  const auto start = Clock::now();
  ExchangeResult result = co_await exchange(client, std::move(request));
  const auto end = Clock::now();
  keep_error_answer(result);
  if (!result) co_return std::unexpected(std::move(result.error()));
  // A clock that did not advance gives zero, never a negative time.
  const auto elapsed = end > start ? std::chrono::duration_cast<std::chrono::nanoseconds>(end - start)
                                   : std::chrono::nanoseconds(0);
  co_return TimedResponse{std::move(*result), elapsed};
}

asio::awaitable<std::expected<TimedAnswer, CoreError>> send_once_timed(Request request) {
  auto joined = join_request_url(request.client, request.path);
  if (!joined) co_return std::unexpected(std::move(joined.error()));

  // Declared out here so that it outlives the exchange; each early return below gives it back
  // through its destructor.
  Permit permit;
  if (request.client.semaphore()) permit = co_await acquire_request_permit(request.client.semaphore());
  if (request.client.rate_limiter())
    co_await wait_rate_limits(request.client.rate_limiter(), request.path, request.method);

  std::expected<HttpRequest, CoreError> http = build_http_request(request, *joined);
  if (!http) co_return std::unexpected(std::move(http.error()));
  std::expected<TimedResponse, HttpError> timed =
      co_await exchange_head_timed(request.client, std::move(*http));
  if (!timed) co_return std::unexpected(CoreError(std::move(timed.error())));
  co_return TimedAnswer{std::move(timed->response), std::move(permit), timed->elapsed};
}

}  // namespace veltrane::core
