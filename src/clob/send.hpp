// The order-book send pipeline: the core pipeline with the request's own
// method and JSON body, the method given to the route quotas, the signer
// limit for requests that carry a slot, the authentication headers on every
// attempt, and ClobError for every failure.
//
// One generic pipeline returns the 2xx body as text; each sender (api/*.hpp)
// is that pipeline plus its record's reader as the decode step.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "clob/error.hpp"
#include "clob/request.hpp"
#include "json/error.hpp"

namespace veltrane::clob {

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

// A timed GET of the base URL itself: no permit, no quota, no pause after a
// 429, no retry, no authentication. The elapsed time for a 2xx answer (its
// body is not looked at), the order-book error otherwise.
boost::asio::awaitable<std::expected<std::chrono::nanoseconds, ClobError>> clob_ping_client(
    core::HttpClient client);

}  // namespace veltrane::clob
