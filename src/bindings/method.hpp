// Methods as table rows, and the generic frames that run every row.
//
// A row names the method, carries its documentation in text-signature form,
// its parameters (name and converter, required ones first), its body and,
// for request methods, the maker that turns the body's success value into
// Python objects. Three frames run rows:
//
//   async_def<Cls, Row>()     awaitable method: sort and convert the
//       arguments at the call, then `spawn_future` (bridge.hpp): the body runs
//       on the exchange thread of the receiver's client and the asyncio
//       future receives `maker(value)` or the mapped error;
//   blocking_def<Cls, Row>()  blocking twin: the same arguments, the same
//       body, run to completion there by `run_blocking` (runtime.hpp) with
//       the lock released; returns `maker(value)` or raises the mapped error;
//   immediate_def<Cls, Row>() a method that answers at once under the lock
//       (accessors such as `markets()`): its body returns `py::Result`.
// `new_slot<Cls, Row>` is the constructor (`tp_new`) of a root class, its
// body making the class's native value under the lock.
//
// The class `Cls` is a `py::Class<State>` (py/types.hpp); its name is the one
// argument messages use ("ClobMarkets.order_book() missing 1 required
// positional argument: 'token_id'"). A request body receives a copy of the
// receiver's `State` (one more reference on the shared client) and the
// converted arguments, all by value (coroutine parameters must not be
// references), and returns `boost::asio::awaitable<std::expected<T, E>>` for
// any `E` that `to_error` maps (error.hpp; `py::Error` itself included, e.g.
// for an argument converted inside the request). It runs without the lock.
//
// A request method whose request is a route row is written with
// `route_method` (below): the row, its result maker and its parameters, no
// body of its own.
//
//   struct ClobState { std::shared_ptr<const clob::ClobClientValue> service; };
//   constexpr auto kOrderBook = route_method<ClobCalls>(
//       "order_book", clob::routes::kBook, record_object<clob::OrderBook>,
//       required("token_id", py::extract_string));
//   using MarketRows = Rows<kOrderBook, ...>;
//   constinit py::Class<ClobState> kClobMarkets{
//       .name = "ClobMarkets", .methods = MarketRows::async_table<kClobMarkets>};
//
// A parameter may carry a second, late conversion, `.inside(f)`: the value
// converted at the call is handed to `f` inside the request, before it is
// built, so `f`'s refusal surfaces when the awaitable is awaited (or from
// the blocking call) and nothing is sent. The order-book `side` is any text
// at the call: `required("side", py::extract_string).inside(&parse_side_arg<clob::Side>)`.
//
// Optional parameters are keyword-only and default to None: `optional("limit",
// py::extract_u32)` hands the body a `std::optional<std::uint32_t>`, empty
// when the argument was left out or was None. A method without parameters is
// registered as taking no arguments at all (the interpreter refuses any).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "bindings/bridge.hpp"
#include "bindings/error.hpp"
#include "bindings/py/args.hpp"
#include "bindings/py/guard.hpp"
#include "bindings/py/types.hpp"
#include "bindings/runtime.hpp"
#include "json/value.hpp"

namespace veltrane::bindings {

// ---- parameters --------------------------------------------------------------

// A parameter converted once, at the call.
struct AtCall {};

template <class Conv, class Late = AtCall>
struct Required {
  const char* name;
  Conv conv;
  Late late{};
  using value_type = typename std::invoke_result_t<Conv, PyObject*>::value_type;
  static constexpr bool is_required = true;
  static constexpr bool has_late = !std::is_same_v<Late, AtCall>;

  // A second conversion, applied inside the request when it runs (see
  // route_method): `late(value) -> std::expected<T, py::Error>`.
  template <class L>
  constexpr Required<Conv, L> inside(L l) const {
    return {name, conv, l};
  }
};

template <class Conv, class Late = AtCall>
struct Optional {
  const char* name;
  Conv conv;
  Late late{};
  using value_type = std::optional<typename std::invoke_result_t<Conv, PyObject*>::value_type>;
  static constexpr bool is_required = false;
  static constexpr bool has_late = !std::is_same_v<Late, AtCall>;

  // As for Required; an absent value stays absent and is not converted.
  template <class L>
  constexpr Optional<Conv, L> inside(L l) const {
    return {name, conv, l};
  }
};

// A required positional-or-keyword parameter.
template <class Conv>
constexpr Required<Conv> required(const char* name, Conv conv) {
  return {name, conv};
}
// An optional keyword-only parameter (default None).
template <class Conv>
constexpr Optional<Conv> optional(const char* name, Conv conv) {
  return {name, conv};
}

// ---- rows --------------------------------------------------------------------

template <class Body, class Maker, class... Params>
struct Method {
  const char* name;
  Body body;
  Maker maker;
  std::tuple<Params...> params;
  // Documentation after the text signature, which is made from the row.
  const char* text = nullptr;
  // The late conversions are also tried at the call (see checked_at_call).
  bool late_at_call = false;

  constexpr Method with_doc(const char* t) const {
    Method m = *this;
    m.text = t;
    return m;
  }
  // The parameters' late conversions are tried at the call as well, once
  // every argument has passed its own conversion, in parameter order: a
  // refused choice is raised by the call itself (after any type error), and
  // nothing is sent. The request converts its own values again.
  constexpr Method checked_at_call() const {
    Method m = *this;
    m.late_at_call = true;
    return m;
  }
};

// A request method (async or blocking frame) or an immediate one (pass
// `nullptr` as the maker).
template <class Body, class Maker, class... Params>
constexpr Method<Body, Maker, Params...> method(const char* name, Body body, Maker maker,
                                                Params... params) {
  return {name, body, maker, std::tuple<Params...>(params...)};
}

// A constructor row: the body takes the converted arguments and returns
// `std::expected<State, py::Error>`.
template <class Body, class... Params>
constexpr Method<Body, std::nullptr_t, Params...> constructor(Body body, Params... params) {
  return {"__new__", body, nullptr, std::tuple<Params...>(params...)};
}

namespace detail {

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// What a parameter's value is once its late conversion (if any) has run.
template <class P, class V = typename P::value_type>
struct RequestValue {
  using type = V;
};
template <class P, class V>
  requires(P::has_late && !is_optional_v<V>)
struct RequestValue<P, V> {
  using type = typename std::invoke_result_t<decltype(P::late), V>::value_type;
};
template <class P, class V>
  requires(P::has_late && is_optional_v<V>)
struct RequestValue<P, V> {
  using type =
      std::optional<typename std::invoke_result_t<decltype(P::late), typename V::value_type>::value_type>;
};
template <class P>
using request_value_t = typename RequestValue<P>::type;

template <class P>
std::expected<request_value_t<P>, py::Error> convert_late(const P& p, typename P::value_type v) {
  if constexpr (!P::has_late) {
    return v;
  } else if constexpr (is_optional_v<typename P::value_type>) {
    if (!v) return request_value_t<P>{};
    auto late = p.late(std::move(*v));
    if (!late) return std::unexpected(std::move(late.error()));
    return request_value_t<P>(std::move(*late));
  } else {
    return p.late(std::move(v));
  }
}

// The late conversions of one call, in parameter order; the first refusal wins.
template <class... Params, std::size_t... I>
std::expected<std::tuple<request_value_t<Params>...>, py::Error> convert_late_all(
    const std::tuple<Params...>& params, std::tuple<typename Params::value_type...>& values,
    std::index_sequence<I...>) {
  std::optional<py::Error> failed;
  [[maybe_unused]] auto step = [&](const auto& p, auto& v) {
    using P = std::remove_cvref_t<decltype(p)>;
    if (failed) return std::optional<request_value_t<P>>{};
    auto out = convert_late(p, std::move(v));
    if (!out) {
      failed.emplace(std::move(out.error()));
      return std::optional<request_value_t<P>>{};
    }
    return std::optional<request_value_t<P>>(std::move(*out));
  };
  std::tuple<std::optional<request_value_t<Params>>...> parts{
      step(std::get<I>(params), std::get<I>(values))...};
  if (failed) return std::unexpected(std::move(*failed));
  return std::tuple<request_value_t<Params>...>(std::move(*std::get<I>(parts))...);
}

// The body of a route_method row: the late conversions, then the request
// built from the route row and sent by the service's value sender. The row
// and the parameters are copied into the coroutine (a few views and function
// pointers), the state and the values are taken by value.
template <class Calls, class RouteRow, class... Params>
struct RouteBody {
  RouteRow route;
  std::tuple<Params...> params;

  template <class State, class... V>
  static boost::asio::awaitable<std::expected<json::Value, py::Error>> run(
      RouteRow route, std::tuple<Params...> params, State state, V... v) {
    std::tuple<typename Params::value_type...> values(std::move(v)...);
    std::expected<std::tuple<request_value_t<Params>...>, py::Error> args =
        convert_late_all(params, values, std::index_sequence_for<Params...>{});
    if (!args) co_return std::unexpected(std::move(args.error()));
    auto api = Calls::api(state);
    auto op = std::apply(
        [&](auto&... a) { return Calls::send_value(route, api, std::move(a)...); }, *args);
    auto value = co_await std::move(op);
    if (!value) co_return std::unexpected(to_error(value.error()));
    co_return std::move(*value);
  }

  template <class State, class... V>
  auto operator()(State state, V... v) const {
    return run(route, params, std::move(state), std::move(v)...);
  }
};

}  // namespace detail

// A request method whose request is a route row: its Python parameters in
// the route's parameter order (the wire key of parameter i is the route's
// parameter i; after any late conversion its value must be exactly the
// route's argument type). `Calls` adapts the service:
//
//   struct ClobCalls {
//     // The service api of the class's state.
//     static clob::ClobApi api(const ClobState& s);
//     // The generic sender that gives the answer as a JSON value; its error
//     // becomes a py::Error through the to_error overloads (error.hpp).
//     template <class Row, class... A>
//     static auto send_value(const Row& row, const clob::ClobApi& api, A&&... a);
//   };
//
//   constexpr auto kPrice = route_method<ClobCalls>(
//       "price", clob::routes::kPrice, record_object<clob::PriceResponse>,
//       required("token_id", py::extract_string),
//       required("side", py::extract_string).inside(&parse_side_arg<clob::Side>));
template <class Calls, class RouteRow, class Maker, class... Params>
constexpr Method<detail::RouteBody<Calls, RouteRow, Params...>, Maker, Params...> route_method(
    const char* name, const RouteRow& route, Maker maker, Params... params) {
  static_assert(std::tuple_size_v<typename RouteRow::arg_types> == sizeof...(Params),
                "one Python parameter per route parameter");
  static_assert(std::is_same_v<std::tuple<detail::request_value_t<Params>...>,
                               typename RouteRow::arg_types>,
                "each parameter gives its route parameter's type");
  return {name, {route, std::tuple<Params...>(params...)}, maker, std::tuple<Params...>(params...)};
}

// Result makers for values that are not records.
py::Result float_maker(double seconds);
py::Result none_maker(std::monostate);

namespace detail {

template <class T>
struct ExpectedAwaitable;
template <class T, class E>
struct ExpectedAwaitable<boost::asio::awaitable<std::expected<T, E>>> {
  using value = T;
  using error = E;
};

template <class Row>
struct RowTraits;
template <class Body, class Maker, class... Params>
struct RowTraits<Method<Body, Maker, Params...>> {
  static constexpr std::size_t size = sizeof...(Params);
  using Values = std::tuple<typename Params::value_type...>;
  static constexpr std::size_t required_count = (0 + ... + (Params::is_required ? 1 : 0));
  static constexpr bool required_first = [] {
    bool seen_optional = false, ok = true;
    ((Params::is_required ? (ok = ok && !seen_optional) : (seen_optional = true)), ...);
    return ok;
  }();
};

template <auto& M>
struct ParamNames {
  using Traits = RowTraits<std::remove_cvref_t<decltype(M)>>;
  static_assert(Traits::required_first, "required parameters come before optional ones");
  static constexpr std::size_t np = Traits::required_count;
  static constexpr std::size_t nk = Traits::size - np;
  static constexpr auto all = std::apply(
      [](const auto&... p) { return std::array<const char*, sizeof...(p)>{p.name...}; }, M.params);
  static constexpr std::array<const char*, np> positional = [] {
    std::array<const char*, np> a{};
    for (std::size_t i = 0; i < np; ++i) a[i] = all[i];
    return a;
  }();
  static constexpr std::array<const char*, nk> keyword_only = [] {
    std::array<const char*, nk> a{};
    for (std::size_t i = 0; i < nk; ++i) a[i] = all[np + i];
    return a;
  }();
};

template <class P>
std::expected<typename P::value_type, py::Error> convert_one(const P& p, PyObject* obj) {
  if constexpr (P::is_required) {
    auto v = p.conv(obj);
    if (!v) return std::unexpected(std::move(v.error()).with_argument_prefix(p.name));
    return std::move(*v);
  } else {
    if (obj == nullptr || obj == Py_None) return typename P::value_type{};
    auto v = p.conv(obj);
    if (!v) return std::unexpected(std::move(v.error()).with_argument_prefix(p.name));
    return typename P::value_type(std::move(*v));
  }
}

template <auto& M, std::size_t... I>
std::expected<typename RowTraits<std::remove_cvref_t<decltype(M)>>::Values, py::Error>
convert_all(PyObject* const* slots, std::index_sequence<I...>) {
  using Values = typename RowTraits<std::remove_cvref_t<decltype(M)>>::Values;
  std::optional<py::Error> failed;
  // Converted in signature order; the first refusal wins and the rest are
  // not looked at.
  [[maybe_unused]] auto step = [&](const auto& p, PyObject* obj) {
    using V = typename std::remove_cvref_t<decltype(p)>::value_type;
    if (failed) return std::optional<V>{};
    auto v = convert_one(p, obj);
    if (!v) {
      failed.emplace(std::move(v.error()));
      return std::optional<V>{};
    }
    return std::optional<V>(std::move(*v));
  };
  std::tuple<std::optional<typename std::tuple_element_t<I, Values>>...> parts{
      step(std::get<I>(M.params), slots[I])...};
  if (failed) return std::unexpected(std::move(*failed));
  return Values(std::move(*std::get<I>(parts))...);
}

// Sorts and converts the arguments of one call of row `M` of class `cls`.
template <auto& M>
std::expected<typename RowTraits<std::remove_cvref_t<decltype(M)>>::Values, py::Error>
convert_arguments(const char* cls, PyObject* args, PyObject* kwargs) {
  using Names = ParamNames<M>;
  constexpr std::size_t n = RowTraits<std::remove_cvref_t<decltype(M)>>::size;
  std::array<PyObject*, n> slots{};
  py::Signature sig{cls, M.name, Names::positional, Names::keyword_only};
  if (auto sorted = py::sort_arguments(sig, args, kwargs, slots); !sorted)
    return std::unexpected(std::move(sorted.error()));
  return convert_all<M>(slots.data(), std::make_index_sequence<n>{});
}

template <auto& Cls, auto& M, class Run>
PyObject* call_with_args(PyObject* args, PyObject* kwargs, Run run) {
  return py::guarded([&]() -> py::Result {
    auto values = convert_arguments<M>(Cls.name, args, kwargs);
    if (!values) return std::unexpected(std::move(values.error()));
    return std::apply(run, std::move(*values));
  });
}

// The late conversions of route row `M` tried on copies of the converted
// arguments; the first refusal, if any.
template <auto& M, class... V>
std::optional<py::Error> refused_at_call(const V&... v) {
  if constexpr (requires { M.body.params; }) {
    if (!M.late_at_call) return std::nullopt;
    std::tuple<std::remove_cvref_t<V>...> copies(v...);
    auto late = convert_late_all(M.body.params, copies, std::index_sequence_for<V...>{});
    if (!late) return std::move(late.error());
  }
  return std::nullopt;
}

// A request runs on the exchange thread of the receiver's client:
// `home_executor(state)`, found by argument-dependent lookup next to each
// state type.
template <auto& Cls, auto& M>
PyObject* async_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  using State = typename std::remove_cvref_t<decltype(Cls)>::value_type;
  return call_with_args<Cls, M>(args, kwargs, [self](auto&&... a) -> py::Result {
    if (std::optional<py::Error> refused = refused_at_call<M>(a...))
      return std::unexpected(std::move(*refused));
    State state = py::value_of<State>(self);
    boost::asio::any_io_executor ex = home_executor(state);
    auto op = M.body(std::move(state), std::move(a)...);
    return spawn_future(std::move(ex), std::move(op), M.maker);
  });
}

template <auto& Cls, auto& M>
PyObject* blocking_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  using State = typename std::remove_cvref_t<decltype(Cls)>::value_type;
  return call_with_args<Cls, M>(args, kwargs, [self](auto&&... a) -> py::Result {
    if (std::optional<py::Error> refused = refused_at_call<M>(a...))
      return std::unexpected(std::move(*refused));
    State state = py::value_of<State>(self);
    boost::asio::any_io_executor ex = home_executor(state);
    auto op = M.body(std::move(state), std::move(a)...);
    auto outcome = run_blocking(std::move(ex), std::move(op));
    if (!outcome) return std::unexpected(to_error(std::move(outcome.error())));
    return M.maker(std::move(*outcome));
  });
}

template <auto& Cls, auto& M>
PyObject* immediate_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  using State = typename std::remove_cvref_t<decltype(Cls)>::value_type;
  return call_with_args<Cls, M>(args, kwargs, [self](auto&&... a) -> py::Result {
    return M.body(py::value_of<State>(self), std::move(a)...);
  });
}

template <auto Entry>
PyObject* no_args_entry(PyObject* self, PyObject*) {
  return Entry(self, nullptr, nullptr);
}

// "name($self, a, *, b=None)\n--\n\n" and the row's text, made once.
template <auto& M>
const char* method_doc() {
  static const std::string doc = [] {
    using Names = ParamNames<M>;
    std::string d = M.name;
    d += "($self";
    for (const char* p : Names::positional) (d += ", ") += p;
    if (!Names::keyword_only.empty()) d += ", *";
    for (const char* p : Names::keyword_only) ((d += ", ") += p) += "=None";
    d += ")\n--\n\n";
    if (M.text != nullptr) d += M.text;
    return d;
  }();
  return doc.c_str();
}

template <auto& M, auto Entry>
PyMethodDef method_def() {
  if constexpr (RowTraits<std::remove_cvref_t<decltype(M)>>::size == 0) {
    return {M.name, reinterpret_cast<PyCFunction>(&no_args_entry<Entry>), METH_NOARGS,
            method_doc<M>()};
  } else {
    return {M.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Entry)),
            METH_VARARGS | METH_KEYWORDS, method_doc<M>()};
  }
}

}  // namespace detail

template <auto& Cls, auto& M>
PyMethodDef async_def() {
  return detail::method_def<M, &detail::async_entry<Cls, M>>();
}

template <auto& Cls, auto& M>
PyMethodDef blocking_def() {
  return detail::method_def<M, &detail::blocking_entry<Cls, M>>();
}

template <auto& Cls, auto& M>
PyMethodDef immediate_def() {
  return detail::method_def<M, &detail::immediate_entry<Cls, M>>();
}

// One list of rows gives the method tables of both twins, in the same
// order: `Rows<kA, kB>::async_table<kCls>` runs each row with the awaitable
// frame, `blocking_table<kClsSync>` with the blocking one, and
// `immediate_table<kCls>` answers under the lock (accessors).
template <auto&... Ms>
struct Rows {
  template <auto& Cls>
  static inline PyMethodDef async_table[] = {async_def<Cls, Ms>()..., {}};
  template <auto& Cls>
  static inline PyMethodDef blocking_table[] = {blocking_def<Cls, Ms>()..., {}};
  template <auto& Cls>
  static inline PyMethodDef immediate_table[] = {immediate_def<Cls, Ms>()..., {}};
};

// An accessor row (`markets()`): a new object of class `Sub` holding a copy
// of the receiver's state, so it shares the receiver's client.
template <auto& Sub>
py::Result sub_object(typename std::remove_cvref_t<decltype(Sub)>::value_type s) {
  return py::make_object<typename std::remove_cvref_t<decltype(Sub)>::value_type>(Sub,
                                                                                    std::move(s));
}
template <auto& Sub>
constexpr auto accessor(const char* name) {
  return method(name, &sub_object<Sub>, nullptr);
}

template <auto& Cls, auto& M>
PyObject* new_slot(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  using State = typename std::remove_cvref_t<decltype(Cls)>::value_type;
  return detail::call_with_args<Cls, M>(args, kwargs, [cls](auto&&... a) -> py::Result {
    std::expected<State, py::Error> state = M.body(std::move(a)...);
    if (!state) return std::unexpected(std::move(state.error()));
    return py::make_object<State>(cls, std::move(*state));
  });
}

}  // namespace veltrane::bindings
