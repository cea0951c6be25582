// The catalogue service on the core send pipeline, and the one generic
// sender that runs every catalogue route row (api/*.hpp).
//
// The catalogue adds no hook to the pipeline: no authentication, no signer
// limit, no answer headers beyond Retry-After (which the core reads for the
// back-off and the shared pause after a 429). Its error type is the core's
// CoreError, and an error answer becomes exactly what the core builds from
// its status and body.
//
//   std::expected<std::vector<Tag>, core::CoreError> tags =
//       co_await gamma_send(routes::kMarketTags, client, std::string(id));
//   // the JSON value the record's writer would make, read in one pass:
//   auto value = co_await gamma_send_value(routes::kMarketTags, client, std::string(id));
#pragma once

#include <expected>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/client.hpp"
#include "core/error.hpp"
#include "core/http.hpp"
#include "core/request.hpp"
#include "core/route.hpp"
#include "core/send.hpp"
#include "json/value.hpp"

namespace veltrane::gamma {

// The CoreError of a non-2xx catalogue answer, as the core builds it: the
// message is the body's string member "error" (else its string member
// "message", else the whole body text); 400 Validation, 401/403
// Authentication, 408 Timeout, 429 RateLimit, any other status Api.
core::CoreError gamma_error_from_response(core::Response&& answer);

// The catalogue's policy for the core pipeline (core/send.hpp).
struct GammaService {
  using Error = core::CoreError;
  static core::CoreError from_core(core::CoreError error) { return error; }
  static core::CoreError from_answer(core::Response&& answer) {
    return gamma_error_from_response(std::move(answer));
  }
};

template <class T>
using GammaResult = boost::asio::awaitable<std::expected<T, core::CoreError>>;

namespace detail {

// Runs a built request (or hands on the refusal of one of its path
// segments). Everything by value: the request and the decoder live in the
// coroutine frame.
template <class Decode, class T = core::decoded_type_t<Decode>>
GammaResult<T> send_built(std::expected<core::Request, core::CoreError> request, Decode decode) {
  if (!request) co_return std::unexpected(std::move(request.error()));
  GammaService service;
  co_return co_await core::send_decoded(std::move(*request), std::move(service), std::move(decode));
}

}  // namespace detail

// A built request (or the refusal of one of its path segments) sent, its
// answer read by `read`: the one sender of every row's JSON value, compiled
// once (send.cpp).
GammaResult<json::Value> gamma_send_value_built(
    std::expected<core::Request, core::CoreError> request, core::ValueReader read);

// One call of `row` with `args` (the row's parameters, in order) on a copy
// of `client`: its answer, or the error: a refused path segment ("." or
// "..", Validation, before anything is sent), Url, Network, the error built
// from a non-2xx answer (after the retries of 429 and 425), or
// Serialization when the body is not the answer's JSON. The request is
// built at the call; nothing refers back to the arguments afterwards.
template <class Answer, class... Params, class... Args>
  requires(sizeof...(Params) == sizeof...(Args))
GammaResult<Answer> gamma_send(const core::Route<Answer, Params...>& row,
                               const core::HttpClient& client, Args&&... args) {
  return detail::send_built(core::build_request(row, client, std::forward<Args>(args)...),
                            [row](std::string_view text) { return core::read_answer(row, text); });
}

// The same call, its answer as the JSON value json::to_value gives for the
// record (read in one pass unless the row has its own reader); the same
// errors. This is what the Python classes hold.
template <class Answer, class... Params, class... Args>
  requires(sizeof...(Params) == sizeof...(Args))
GammaResult<json::Value> gamma_send_value(const core::Route<Answer, Params...>& row,
                                          const core::HttpClient& client, Args&&... args) {
  return gamma_send_value_built(core::build_request(row, client, std::forward<Args>(args)...),
                                core::ValueReader(row));
}

}  // namespace veltrane::gamma
