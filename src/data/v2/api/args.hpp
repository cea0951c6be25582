// The argument types of the second-generation route rows, and the generic
// call that runs a row through the second-generation send (data/v2/send.hpp).
//
// A row lists its parameters in the order of the Python method's parameters,
// which is also the order of the pairs on the wire. An optional argument that
// is absent sends no pair. A list filter is one pair whose value is the
// elements joined with ","; its argument is that joined text, made by
// join_csv (or join_v2_activity_types / join_combo_position_statuses), which
// gives none when the joined text is empty, so such a list sends no pair.
// Paged rows end with the optional "cursor", so the cursor pair goes last.
//
//   auto page = co_await v2_send_row(routes::kComboActivity, client,
//                                    std::string("0xAbC"), join_csv({"c1"}), OptU32(10), OptText());
//   auto held = co_await v2_send_row_value(routes::kStatus, client);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/client.hpp"
#include "core/error.hpp"
#include "core/request.hpp"
#include "core/route.hpp"
#include "data/error.hpp"
#include "data/v2/page.hpp"
#include "data/v2/query.hpp"
#include "data/v2/send.hpp"
#include "json/value.hpp"

namespace veltrane::data::v2 {

namespace routes {

using core::Method;
using core::query;
using core::query_as;
using core::route;

using OptU32 = std::optional<std::uint32_t>;
using OptI64 = std::optional<std::int64_t>;
using OptF64 = std::optional<double>;
using OptBool = std::optional<bool>;
using OptText = std::optional<std::string>;
// A list already joined with "," (join_csv and the enumeration joins).
using JoinedList = std::optional<std::string>;

using OptTimePeriod = std::optional<TimePeriod>;
using OptPnlInterval = std::optional<PnlInterval>;
using OptPnlFidelity = std::optional<PnlFidelity>;
using OptPricesInterval = std::optional<PricesInterval>;
using OptPositionSortBy = std::optional<PositionSortBy>;
using OptComboPositionSortBy = std::optional<ComboPositionSortBy>;
using OptActivitySortBy = std::optional<ActivitySortBy>;
using OptFilterType = std::optional<FilterType>;
using OptLeaderboardBoard = std::optional<LeaderboardBoard>;
using OptSortDirection = std::optional<SortDirection>;
using OptTradeSide = std::optional<TradeSide>;
using OptPositionStatus = std::optional<PositionStatus>;

}  // namespace routes

// How a row's answer is sent: a page through the paged send, an envelope
// through the envelope send (its payload alone, none for an optional one
// that is absent or null).
template <class Answer>
struct RowSend;

template <class Row>
struct RowSend<Page<Row>> {
  using typed = Page<Row>;
  using held = PageValue;
  static V2Result<Page<Row>> send(core::Request r) { return v2_send_page<Row>(std::move(r), std::nullopt); }
  static V2Result<PageValue> send_value(core::Request r) {
    return v2_send_page_value<Row>(std::move(r), std::nullopt);
  }
};

template <class Payload>
struct RowSend<Envelope<Payload>> {
  using typed = Payload;
  using held = json::Value;
  static V2Result<Payload> send(core::Request r) { return v2_send_envelope<Payload>(std::move(r)); }
  static V2Result<json::Value> send_value(core::Request r) {
    return v2_send_envelope_value<Payload>(std::move(r));
  }
};

namespace detail {

// Everything by value: the request lives in the coroutine frame.
template <class Answer, bool AsValue>
auto send_row_built(std::expected<core::Request, core::CoreError> built)
    -> V2Result<std::conditional_t<AsValue, typename RowSend<Answer>::held,
                                   typename RowSend<Answer>::typed>> {
  if (!built) co_return std::unexpected(DataError(std::move(built.error())));
  if constexpr (AsValue) {
    auto op = RowSend<Answer>::send_value(std::move(*built));
    co_return co_await std::move(op);
  } else {
    auto op = RowSend<Answer>::send(std::move(*built));
    co_return co_await std::move(op);
  }
}

}  // namespace detail

// One call of `row` with `args` (its parameters, in order) on a copy of
// `client`: the typed page, or the envelope's payload; errors as the v2 send.
template <class Answer, class... Params, class... Args>
  requires(sizeof...(Params) == sizeof...(Args))
auto v2_send_row(const core::Route<Answer, Params...>& row, const core::HttpClient& client,
                 Args&&... args) {
  return detail::send_row_built<Answer, false>(
      core::build_request(row, client, std::forward<Args>(args)...));
}

// The same call, its answer as the Python layer holds it: a PageValue for a
// page, the JSON value of "data" for an envelope.
template <class Answer, class... Params, class... Args>
  requires(sizeof...(Params) == sizeof...(Args))
auto v2_send_row_value(const core::Route<Answer, Params...>& row, const core::HttpClient& client,
                       Args&&... args) {
  return detail::send_row_built<Answer, true>(
      core::build_request(row, client, std::forward<Args>(args)...));
}

}  // namespace veltrane::data::v2
