// The order-book service on the core send pipeline: its error type, the
// signer limit for requests that carry a slot, the authentication headers on
// every attempt, and the signer limit's answer headers. The request's own
// method goes to the route quotas, its JSON body is written once as text.
//
// Every order-book route is a row (api/markets.hpp, api/health.hpp) run by
// one generic sender: `clob_send(row, api, args...)` gives the answer
// record, `clob_send_value(row, api, args...)` the JSON value the record's
// writer would make of it, read in one pass (the clients' path).
//
//   ClobApi api = clob_api(*client);
//   std::expected<OrderBook, ClobError> book =
//       co_await clob_send(routes::kBook, api, std::string(token_id));
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "clob/client.hpp"
#include "clob/error.hpp"
#include "clob/request.hpp"
#include "core/http.hpp"
#include "core/request.hpp"
#include "core/route.hpp"
#include "core/send.hpp"
#include "json/error.hpp"
#include "json/value.hpp"

namespace veltrane::clob {

// The order-book hooks of the core pipeline (core/send.hpp).
struct ClobService {
  using Error = ClobError;
  RequestAuth auth;
  std::optional<SignerSlot> signer;
  std::uint64_t chain_id = 0;

  static ClobError from_core(core::CoreError error);
  // clob_error_from_response: the core error, or a killed FAK / FOK order.
  static ClobError from_answer(core::Response&& answer);
  // Takes the slot's tokens from the signer limit; BurstCapacityExceeded
  // when they can never fit. Nothing without a slot.
  boost::asio::awaitable<std::expected<void, ClobError>> before_send();
  // The headers of the request's authentication scheme, over its path,
  // method and body text.
  std::expected<void, ClobError> authenticate(core::HttpRequest& attempt,
                                              const core::Request& request) const;
  // Records the answer's rate-limit headers on the signer limit of a slot.
  void after_answer(const core::Headers& headers);
};

// The core request (body written as compact JSON text) and the service
// carrying the order-book extras.
std::pair<core::Request, ClobService> split_clob_request(ClobRequest request);

// Sends `request` (retrying 429 and 425 as the client's policy says) and
// returns the body of its 2xx answer as text (invalid UTF-8 replaced), or
// the error: Url, Network and refused methods inside Api, the signer limit's
// refusal, the authentication step's error, or the error built from a non-2xx
// answer (clob_error_from_response).
boost::asio::awaitable<std::expected<std::string, ClobError>> clob_send_text(
    ClobRequest request);

// The pipeline with a decode step: a reader of the whole text. A reader error
// is Api(Serialization).
template <class T>
boost::asio::awaitable<std::expected<T, ClobError>> clob_send_decoded(
    ClobRequest request, std::expected<T, json::Error> (*read)(std::string_view)) {
  std::expected<std::string, ClobError> text = co_await clob_send_text(std::move(request));
  if (!text) co_return std::unexpected(std::move(text.error()));
  std::expected<T, json::Error> value = read(*text);
  if (!value) co_return std::unexpected(ClobError(core::CoreError(std::move(value.error()))));
  co_return std::move(*value);
}

// What the order-book routes are called on: a copy of the client's
// HttpClient (sharing its pool, quotas and permits) and its chain id.
struct ClobApi {
  core::HttpClient client;
  std::uint64_t chain_id = kClobChainId;
};
ClobApi clob_api(const ClobClientValue& value);

template <class T>
using ClobResult = boost::asio::awaitable<std::expected<T, ClobError>>;

namespace detail {

// Runs a built request (or hands on the refusal of one of its segments) with
// the order-book hooks and no authentication. Everything by value: the
// request, the chain id and the decoder live in the coroutine frame.
template <class Decode, class T = core::decoded_type_t<Decode>>
ClobResult<T> send_built(std::expected<core::Request, core::CoreError> request,
                         std::uint64_t chain_id, Decode decode) {
  if (!request) co_return std::unexpected(ClobError(std::move(request.error())));
  ClobService service{.chain_id = chain_id};
  co_return co_await core::send_decoded(std::move(*request), std::move(service),
                                        std::move(decode));
}

}  // namespace detail

// A built request (or the refusal of one of its segments) sent, its answer
// read by `read`: the one sender of every row's JSON value, compiled once
// (send.cpp).
ClobResult<json::Value> clob_send_value_built(
    std::expected<core::Request, core::CoreError> request, std::uint64_t chain_id,
    core::ValueReader read);

// One call of `row` with `args` (the row's parameters, in order): its answer
// record, or the error: a refused path segment (Validation, before anything
// is sent), the pipeline's errors as for clob_send_text, or the answer's
// reading error as Api(Serialization).
template <class Answer, class... Params, class... Args>
  requires(sizeof...(Params) == sizeof...(Args))
ClobResult<Answer> clob_send(const core::Route<Answer, Params...>& row, const ClobApi& api,
                             Args&&... args) {
  return detail::send_built(core::build_request(row, api.client, std::forward<Args>(args)...),
                            api.chain_id, [row](std::string_view text) {
                              return core::read_answer(row, text);
                            });
}

// The same call, its answer as the JSON value json::to_value gives for the
// record (read in one pass unless the row has its own reader); the same errors.
template <class Answer, class... Params, class... Args>
  requires(sizeof...(Params) == sizeof...(Args))
ClobResult<json::Value> clob_send_value(const core::Route<Answer, Params...>& row,
                                        const ClobApi& api, Args&&... args) {
  return clob_send_value_built(core::build_request(row, api.client, std::forward<Args>(args)...),
                               api.chain_id, core::ValueReader(row));
}

// A timed GET of the base URL itself: no permit, no quota, no pause after a
// 429, no retry, no authentication. The elapsed time until the head of a
// 2xx answer arrived (its body is never read), the order-book error
// otherwise (an error answer is read whole for its message).
boost::asio::awaitable<std::expected<std::chrono::nanoseconds, ClobError>> clob_ping_client(
    core::HttpClient client);

}  // namespace veltrane::clob
