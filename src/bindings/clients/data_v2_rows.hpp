// What the second-generation client's source files share: the state both
// classes hold, the argument checks, the row bodies and result makers, the
// frames that run a row, and the class objects themselves.
//
// The 31 methods are spread over several files so that each compiles
// cheaply (every row instantiates its own frames): data_v2.cpp has the
// refused-input texts, the classes, whose method tables it gathers from the
// other files in the order Python lists them, and the registration list;
// data_v2_<group>.cpp the plans and rows of a few routes each.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/clients/data_v2.hpp"
#include "bindings/clients/data_v2_page.hpp"
#include "bindings/error.hpp"
#include "bindings/method.hpp"
#include "bindings/py/args.hpp"
#include "bindings/py/types.hpp"
#include "bindings/record.hpp"
#include "bindings/runtime.hpp"
#include "core/client.hpp"
#include "core/route.hpp"
#include "data/error.hpp"
#include "data/v2/api/args.hpp"
#include "data/v2/page.hpp"
#include "data/v2/query.hpp"
#include "data/v2/walk.hpp"
#include "json/value.hpp"

namespace veltrane::bindings::data_v2_classes {

namespace v2 = data::v2;
namespace routes = data::v2::routes;

// What both classes hold: the root's main client, copied once.
struct V2State {
  core::HttpClient client;
};

// Requests run where the client's transfers do.
inline boost::asio::any_io_executor home_executor(const V2State& s) {
  return s.client.transport()->executor();
}

using Text = std::string;
using OptText = std::optional<std::string>;
using OptList = std::optional<std::vector<std::string>>;
using OptU32 = std::optional<std::uint32_t>;
using OptI64 = std::optional<std::int64_t>;
using OptF64 = std::optional<double>;
using OptBool = std::optional<bool>;

// ---- choices and selectors ----------------------------------------------------------

// The input between double quotes, escaped so that every character of it
// can be seen and told apart.
std::string quoted_input(std::string_view text);

// The member whose text equals `text` exactly (no case folding, no
// trimming), or ValueError "invalid <param> "<text>", expected one of: a, b".
template <class E, std::size_t N>
std::expected<E, py::Error> parse_choice(std::string_view text, std::string_view param,
                                         const std::array<std::string_view, N>& texts) {
  for (std::size_t i = 0; i < N; ++i)
    if (texts[i] == text) return static_cast<E>(i);
  std::string message = "invalid ";
  message += param;
  message += ' ';
  message += quoted_input(text);
  message += ", expected one of: ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) message += ", ";
    message += texts[i];
  }
  return std::unexpected(py::Error::make(py::ExcKind::ValueError, std::move(message)));
}

// The same for an argument that may be left out (then nothing is parsed).
template <class E, std::size_t N>
std::expected<std::optional<E>, py::Error> choose(const OptText& text, std::string_view param,
                                                  const std::array<std::string_view, N>& texts) {
  if (!text) return std::optional<E>{};
  std::expected<E, py::Error> v = parse_choice<E>(*text, param, texts);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<E>(*v);
}

std::expected<std::optional<v2::TimePeriod>, py::Error> time_window(const OptText& text,
                                                                    std::string_view param);

py::Error value_error(std::string message);

// ---- one plan per route: checked arguments in, the route row's arguments out ---------
//
// Each plan takes the converted values in signature order and checks the
// choices in the order their pairs are pushed (which is that order too);
// the first refusal is the call's ValueError.

template <const auto& Route>
using ArgsOf = typename std::remove_cvref_t<decltype(Route)>::arg_types;
template <const auto& Route>
using Plan = std::expected<ArgsOf<Route>, py::Error>;

// A list filter: one pair of the texts joined with ",", none when that is
// empty.
routes::JoinedList joined(OptList list);

// Sides and activity types are never refused: the named ones are
// recognised, any other text travels as it is.
inline std::optional<v2::TradeSide> trade_side(const OptText& side) {
  if (!side) return std::nullopt;
  return v2::parse_trade_side(*side);
}


#define V2_TRY(var, expr)                                 \
  auto var = (expr);                                      \
  if (!var) return std::unexpected(std::move(var.error()))

// ---- row bodies ----------------------------------------------------------------------

template <class Answer>
struct PageRow;
template <class Row>
struct PageRow<v2::Page<Row>> {
  using type = Row;
};

// A one-shot request: the plan, then the request built from the route row
// (on the calling thread) and its send, not yet started.
template <const auto& Route, class PlanFn>
struct SendBody {
  PlanFn plan;
  using Answer = typename std::remove_cvref_t<decltype(Route)>::answer_type;
  using Op = v2::V2Result<typename v2::RowSend<Answer>::held>;

  template <class... V>
  std::expected<Op, py::Error> operator()(const core::HttpClient& client, V... v) const {
    Plan<Route> args = plan(std::move(v)...);
    if (!args) return std::unexpected(std::move(args.error()));
    return std::apply(
        [&](auto&... a) -> Op { return v2::v2_send_row_value(Route, client, std::move(a)...); },
        *args);
  }
};

// The walk of a paged route: the same plan and request, the cursor taken
// out of the pairs to be the walk's first cursor (each step appends its
// cursor last).
template <const auto& Route, class PlanFn>
struct WalkBody {
  PlanFn plan;
  using Row = typename PageRow<typename std::remove_cvref_t<decltype(Route)>::answer_type>::type;

  template <class... V>
  std::expected<v2::CursorRequest, py::Error> operator()(const core::HttpClient& client,
                                                         V... v) const {
    Plan<Route> args = plan(std::move(v)...);
    if (!args) return std::unexpected(std::move(args.error()));
    constexpr std::size_t last = std::tuple_size_v<ArgsOf<Route>> - 1;
    static_assert(std::is_same_v<std::tuple_element_t<last, ArgsOf<Route>>, routes::OptText>,
                  "a paged row ends with its cursor");
    std::optional<std::string> cursor = std::move(std::get<last>(*args));
    std::get<last>(*args).reset();
    std::expected<core::Request, core::CoreError> request = std::apply(
        [&](auto&... a) { return core::build_request(Route, client, std::move(a)...); }, *args);
    // The /v2/ rows have no path segment, so building cannot fail; should it
    // ever, the error is the one the send would have given.
    if (!request) return std::unexpected(to_error(data::DataError(std::move(request.error()))));
    return v2::CursorRequest{std::move(*request), std::move(cursor)};
  }
};

template <class B>
inline constexpr bool is_walk_v = false;
template <const auto& Route, class PlanFn>
inline constexpr bool is_walk_v<WalkBody<Route, PlanFn>> = true;

template <const auto& Route, class PlanFn>
constexpr SendBody<Route, PlanFn> send(PlanFn plan) {
  return {plan};
}
template <const auto& Route, class PlanFn>
constexpr WalkBody<Route, PlanFn> walk(PlanFn plan) {
  return {plan};
}

// ---- result makers -------------------------------------------------------------------

// A record, or None for an optional payload the service left out.
template <class R>
py::Result optional_payload(json::Value value) {
  if (value.is_null()) return py::Ref::borrow(Py_None);
  return record_object<R>(std::move(value));
}

// A page of rows of class R.
template <class R>
py::Result page_of(v2::PageValue page) {
  return wrap_page(record_class<R>, std::move(page));
}

// ---- the frames ----------------------------------------------------------------------

template <auto& Cls, auto& M>
PyObject* awaitable_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  return detail::call_with_args<Cls, M>(args, kwargs, [self](auto&&... a) -> py::Result {
    const V2State& s = py::value_of<V2State>(self);
    auto built = M.body(s.client, std::move(a)...);
    if (!built) return std::unexpected(std::move(built.error()));
    if constexpr (is_walk_v<std::remove_cvref_t<decltype(M.body)>>) {
      using Row = typename std::remove_cvref_t<decltype(M.body)>::Row;
      return new_page_iterator<Row>(std::move(*built));
    } else {
      return spawn_future(home_executor(s), std::move(*built), M.maker);
    }
  });
}

template <auto& Cls, auto& M>
PyObject* blocking_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  return detail::call_with_args<Cls, M>(args, kwargs, [self](auto&&... a) -> py::Result {
    const V2State& s = py::value_of<V2State>(self);
    auto built = M.body(s.client, std::move(a)...);
    if (!built) return std::unexpected(std::move(built.error()));
    if constexpr (is_walk_v<std::remove_cvref_t<decltype(M.body)>>) {
      using Row = typename std::remove_cvref_t<decltype(M.body)>::Row;
      return new_page_iterator_sync<Row>(std::move(*built));
    } else {
      auto outcome = run_blocking(home_executor(s), std::move(*built));
      if (!outcome) return std::unexpected(to_error(std::move(outcome.error())));
      return M.maker(std::move(*outcome));
    }
  });
}

// The entries of some rows in both twins' method tables, in the order
// Python lists them.
struct V2Methods {
  std::span<const PyMethodDef> async;
  std::span<const PyMethodDef> blocking;
};

extern py::Class<V2State> kDataV2;
extern py::Class<V2State> kDataV2Sync;

template <auto&... Ms>
struct V2Rows {
  static V2Methods methods() {
    static const PyMethodDef async_defs[] = {
        detail::method_def<Ms, &awaitable_entry<kDataV2, Ms>>()...};
    static const PyMethodDef blocking_defs[] = {
        detail::method_def<Ms, &blocking_entry<kDataV2Sync, Ms>>()...};
    return {async_defs, blocking_defs};
  }
};

// The rows of each file, in the order Python lists them.
V2Methods one_shot_methods();     // data_v2_one_shot.cpp: wallet, market and service records
V2Methods position_methods();     // data_v2_positions.cpp: positions, combos and activity
V2Methods feed_methods();         // data_v2_feeds.cpp: trades, holders, price history
V2Methods board_methods();        // data_v2_boards.cpp: the boards

// ---- rows ----------------------------------------------------------------------------

inline constexpr auto kUser = required("user", py::extract_string);
inline constexpr auto kOptUser = optional("user", py::extract_string);
inline constexpr auto kConditions = optional("conditions", py::extract_string_list);
inline constexpr auto kEventIds = optional("event_ids", py::extract_string_list);
inline constexpr auto kLimit = optional("limit", py::extract_u32);
inline constexpr auto kCursor = optional("cursor", py::extract_string);
inline constexpr auto kStart = optional("start", py::extract_i64);
inline constexpr auto kEnd = optional("end", py::extract_i64);
inline constexpr auto kSide = optional("side", py::extract_string);
inline constexpr auto kFilterType = optional("filter_type", py::extract_string);
inline constexpr auto kFilterAmount = optional("filter_amount", py::extract_f64);
inline constexpr auto kSortBy = optional("sort_by", py::extract_string);
inline constexpr auto kSortDirection = optional("sort_direction", py::extract_string);
inline constexpr auto kTimePeriod = optional("time_period", py::extract_string);
inline constexpr auto kCategory = optional("category", py::extract_string);
inline constexpr auto kInterval = optional("interval", py::extract_string);


// A paged route gives two rows with the same parameters: one page, and the
// walk over every page.
template <const auto& Route, class PlanFn, class Maker, class... Params>
constexpr auto paged_rows(const char* name, const char* iter_name, PlanFn plan, Maker maker,
                          const char* doc, const char* iter_doc, Params... params) {
  return std::pair{method(name, send<Route>(plan), maker, params...).with_doc(doc),
                   method(iter_name, walk<Route>(plan), nullptr, params...).with_doc(iter_doc)};
}

}  // namespace veltrane::bindings::data_v2_classes
