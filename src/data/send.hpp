// The trading-data service on the core send pipeline, and the generic
// senders that run its route rows (api/*.hpp) or a request built with the
// builders and setters of data/query.hpp.
//
// The service adds no hook to the pipeline (no authentication, no answer
// headers beyond Retry-After, which the core reads for the back-off and the
// shared pause after a 429); it only brings its error type. An error answer
// becomes a DataError (data_error_from_response) while the permit is still
// held; every failure of the pipeline itself (URL, transport, a 2xx body
// that is not the answer's JSON) arrives as DataError Core.
//
//   auto rows = co_await data_send(routes::kHolders, client.main_client,
//                                  join_texts(markets), limit, min_balance);
//   auto value = co_await data_send_value(routes::kHolders, client.main_client, ...);
//   auto trades = co_await data_send_trades(build_data_user_trades_request(main, address));
#pragma once

#include <expected>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/client.hpp"
#include "core/error.hpp"
#include "core/http.hpp"
#include "core/request.hpp"
#include "core/route.hpp"
#include "core/send.hpp"
#include "data/error.hpp"
#include "json/read.hpp"
#include "json/value.hpp"

namespace veltrane::data {

// The trading-data policy for the core pipeline (core/send.hpp).
struct DataService {
  using Error = DataError;
  static DataError from_core(core::CoreError error) { return DataError(std::move(error)); }
  static DataError from_answer(core::Response&& answer) {
    return data_error_from_response(std::move(answer));
  }
};

template <class T>
using DataResult = boost::asio::awaitable<std::expected<T, DataError>>;

namespace detail {

// Runs a built request (or hands on the refusal of one of its path
// segments). Everything by value: the request and the decoder live in the
// coroutine frame.
template <class Decode, class T = core::decoded_type_t<Decode>>
DataResult<T> send_built(std::expected<core::Request, core::CoreError> request, Decode decode) {
  if (!request) co_return std::unexpected(DataError(std::move(request.error())));
  DataService service;
  co_return co_await core::send_decoded(std::move(*request), std::move(service), std::move(decode));
}

}  // namespace detail

// A built request (or the refusal of one of its path segments) sent, its
// answer read by `read`: the one sender of every row's JSON value, compiled
// once (send.cpp).
DataResult<json::Value> data_send_value_built(
    std::expected<core::Request, core::CoreError> request, core::ValueReader read);

// One call of `row` with `args` (the row's parameters, in order) on a copy
// of `client`: its answer, or the error: Url, Network, the error built from
// a non-2xx answer (after the retries of 429 and 425), or Serialization
// when the body is not the answer's JSON (all but the error answers as
// DataError Core).
template <class Answer, class... Params, class... Args>
  requires(sizeof...(Params) == sizeof...(Args))
DataResult<Answer> data_send(const core::Route<Answer, Params...>& row,
                             const core::HttpClient& client, Args&&... args) {
  return detail::send_built(core::build_request(row, client, std::forward<Args>(args)...),
                            [row](std::string_view text) { return core::read_answer(row, text); });
}

// The same call, its answer as the JSON value json::to_value gives for the
// record (read in one pass unless the row has its own reader); the same
// errors. This is what the Python classes hold.
template <class Answer, class... Params, class... Args>
  requires(sizeof...(Params) == sizeof...(Args))
DataResult<json::Value> data_send_value(const core::Route<Answer, Params...>& row,
                                        const core::HttpClient& client, Args&&... args) {
  return data_send_value_built(core::build_request(row, client, std::forward<Args>(args)...),
                               core::ValueReader(row));
}

// A request built with the builders and setters of data/query.hpp, its 2xx
// answer read as T (a record or a list of records); the same errors.
template <class T>
DataResult<T> data_send_request(core::Request request) {
  return detail::send_built(std::expected<core::Request, core::CoreError>(std::move(request)),
                            [](std::string_view text) { return json::from_text<T>(text); });
}

}  // namespace veltrane::data
