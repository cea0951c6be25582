// The second-generation route call: one generic send for every /v2/ route.
//
// A route's request (a core::Request, or the request and optional cursor of
// a paged route) goes through the core pipeline with the trading-data
// policy (permit, shared pause and quotas, retries of 429 and 425 only, error
// answers decoded into DataError while the permit is held). A 2xx body is
// decoded as UTF-8 with every invalid sequence replaced by U+FFFD, whatever
// charset the answer's Content-Type names, and read in one pass as the
// route's envelope (page.hpp).
//
//   // A paged route: typed page, or the page as JSON values for Python.
//   auto page = co_await v2_send_page<Trade>(std::move(request), cursor);
//   auto held = co_await v2_send_page_value<Trade>(std::move(request), cursor);
//   // held->rows is the "data" array, held->pagination the written
//   // pagination, held->next_cursor the cursor of the next page.
//
//   // An envelope route: the payload alone (none for an optional payload
//   // that is absent or null), typed or as the JSON value of "data".
//   auto status = co_await v2_send_envelope<ServiceStatus>(std::move(request));
//   auto value = co_await v2_send_envelope_value<std::optional<UserStats>>(std::move(request));
//
// Paged sends also take any cursor request that has the members `request`
// (a core::Request) and `cursor` (an optional text):
//
//   auto page = co_await v2_send_page_value<Trade>(std::move(cursor_request));
//
// When a cursor is given (the empty text is a cursor) the pair ("cursor",
// text) is appended after every other pair; without one nothing is added.
//
// Errors, all DataError: Core Url (the path does not join onto the base
// URL; nothing is sent), Core Network (transport failure, the whole-request
// timeout included), whatever data_error_from_response makes of a final
// non-2xx answer (Service, or Core from the status and body), and Core
// Serialization when the body is not the route's envelope.
//
// Everything is taken by value and owned by the coroutine frame; dropping
// or cancelling the call releases the request and gives a held permit back.
#pragma once

#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/request.hpp"
#include "core/send.hpp"
#include "data/error.hpp"
#include "data/send.hpp"
#include "data/v2/page.hpp"
#include "json/error.hpp"
#include "json/read.hpp"
#include "json/value.hpp"

namespace veltrane::data::v2 {

template <class T>
using V2Result = boost::asio::awaitable<std::expected<T, DataError>>;

// A page as the Python layer holds it: the rows as one JSON array (each row
// as json::to_value writes it), the pagination as one JSON object (limit,
// offset, has_more, next_cursor; the cursor null when none), and the next
// cursor itself, for the walk.
struct PageValue {
  json::Value rows;
  json::Value pagination;
  std::optional<std::string> next_cursor;
};

// A request of a paged route: a core request and the cursor to send.
template <class C>
concept CursorRequestLike = requires(C c) {
  { std::move(c.request) } -> std::convertible_to<core::Request>;
  { std::move(c.cursor) } -> std::convertible_to<std::optional<std::string>>;
};

// The request with ("cursor", text) appended as its last pair when a
// cursor is given; unchanged without one.
core::Request with_cursor(core::Request request, std::optional<std::string> cursor);

// Splits the JSON value of a whole page ({"data": [...], "pagination":
// {...}}, as read by json::value_from_text<Page<Row>>) into its parts.
PageValue split_page_value(json::Value page);

// The value of "data" of an envelope read as a JSON value.
json::Value envelope_payload_value(json::Value envelope);

// Whole-body decoders (text already valid UTF-8; only whitespace may follow).
template <class Row>
std::expected<PageValue, json::Error> page_value_from_text(std::string_view text) {
  std::expected<json::Value, json::Error> page = json::value_from_text<Page<Row>>(text);
  if (!page) return std::unexpected(std::move(page.error()));
  return split_page_value(std::move(*page));
}

template <class Payload>
std::expected<json::Value, json::Error> envelope_value_from_text(std::string_view text) {
  std::expected<json::Value, json::Error> envelope = json::value_from_text<Envelope<Payload>>(text);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  return envelope_payload_value(std::move(*envelope));
}

template <class Payload>
std::expected<Payload, json::Error> envelope_from_text(std::string_view text) {
  std::expected<Envelope<Payload>, json::Error> envelope = json::from_text<Envelope<Payload>>(text);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  return std::move(envelope->data);
}

// The one generic send: `request` as it stands (pairs in order), its 2xx
// body decoded by `decode(std::string_view) -> std::expected<T, json::Error>`.
template <class Decode, class T = core::decoded_type_t<Decode>>
V2Result<T> v2_send(core::Request request, Decode decode) {
  DataService service;
  // Named, not a temporary of the co_await expression (g++ 12).
  auto op = core::send_decoded(std::move(request), std::move(service), std::move(decode));
  co_return co_await std::move(op);
}

// ---- paged routes ------------------------------------------------------------

template <class Row>
V2Result<Page<Row>> v2_send_page(core::Request request, std::optional<std::string> cursor) {
  return v2_send(with_cursor(std::move(request), std::move(cursor)),
                 [](std::string_view text) { return json::from_text<Page<Row>>(text); });
}

// The senders of the values Python holds take their reader as a plain
// function, the same type for every row: each is compiled once (send.cpp).
using PageValueReader = std::expected<PageValue, json::Error> (*)(std::string_view text);
using PayloadValueReader = std::expected<json::Value, json::Error> (*)(std::string_view text);
V2Result<PageValue> v2_send_page_value_with(core::Request request,
                                            std::optional<std::string> cursor,
                                            PageValueReader read);
V2Result<json::Value> v2_send_envelope_value_with(core::Request request, PayloadValueReader read);

template <class Row>
V2Result<PageValue> v2_send_page_value(core::Request request, std::optional<std::string> cursor) {
  return v2_send_page_value_with(std::move(request), std::move(cursor),
                                 &page_value_from_text<Row>);
}

template <class Row, CursorRequestLike C>
V2Result<Page<Row>> v2_send_page(C request) {
  return v2_send_page<Row>(core::Request(std::move(request.request)),
                           std::optional<std::string>(std::move(request.cursor)));
}

template <class Row, CursorRequestLike C>
V2Result<PageValue> v2_send_page_value(C request) {
  return v2_send_page_value<Row>(core::Request(std::move(request.request)),
                                 std::optional<std::string>(std::move(request.cursor)));
}

// ---- envelope routes -----------------------------------------------------------

template <class Payload>
V2Result<Payload> v2_send_envelope(core::Request request) {
  return v2_send(std::move(request),
                 [](std::string_view text) { return envelope_from_text<Payload>(text); });
}

// The JSON value of "data" (null for an optional payload that is absent or null).
template <class Payload>
V2Result<json::Value> v2_send_envelope_value(core::Request request) {
  return v2_send_envelope_value_with(std::move(request), &envelope_value_from_text<Payload>);
}

}  // namespace veltrane::data::v2
