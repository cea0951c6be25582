// Methods as table rows, and the generic frames that run every row.
//
// A row names the method, carries its documentation in text-signature form,
// its parameters (name and converter, required ones first), its body and,
// for request methods, the maker that turns the body's success value into
// Python objects. Three frames run rows:
//
//   async_def<Cls, Row>()     awaitable method: sort and convert the
//       arguments at the call, then `spawn_future` (bridge.hpp): the body runs
//       on the bridge runtime and the asyncio future receives
//       `maker(value)` or the mapped error;
//   blocking_def<Cls, Row>()  blocking twin: the same arguments, the same
//       body, run to completion by `run_blocking` (runtime.hpp) with the lock
//       released; returns `maker(value)` or raises the mapped error;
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
// Example (an order-book sub-API):
//
//   struct MarketsState { std::shared_ptr<clob::ClobService> service; };
//   extern PyMethodDef kClobMarketsMethods[];
//   constinit py::Class<MarketsState> kClobMarkets{"ClobMarkets", nullptr, kClobMarketsMethods};
//
//   constexpr auto kOrderBook = method(
//       "order_book", "order_book($self, token_id)\n--\n\n",
//       [](MarketsState s, std::string token_id)
//           -> boost::asio::awaitable<std::expected<json::Value, clob::ClobError>> {
//         auto book = co_await clob::send_order_book(...);
//         if (!book) co_return std::unexpected(std::move(book.error()));
//         co_return clob::serialize_order_book(std::move(*book));
//       },
//       record_object<clob::OrderBook>,
//       required("token_id", py::extract_string));
//
//   PyMethodDef kClobMarketsMethods[] = {async_def<kClobMarkets, kOrderBook>(), ..., {}};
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

namespace veltrane::bindings {

// ---- parameters --------------------------------------------------------------

template <class Conv>
struct Required {
  const char* name;
  Conv conv;
  using value_type = typename std::invoke_result_t<Conv, PyObject*>::value_type;
  static constexpr bool is_required = true;
};

template <class Conv>
struct Optional {
  const char* name;
  Conv conv;
  using value_type = std::optional<typename std::invoke_result_t<Conv, PyObject*>::value_type>;
  static constexpr bool is_required = false;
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

  constexpr Method with_doc(const char* t) const {
    Method m = *this;
    m.text = t;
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

template <class State, auto& M>
auto start_request(PyObject* self) {
  return [self](auto&&... a) {
    State state = py::value_of<State>(self);
    return M.body(std::move(state), std::move(a)...);
  };
}

template <auto& Cls, auto& M>
PyObject* async_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  using State = typename std::remove_cvref_t<decltype(Cls)>::value_type;
  return call_with_args<Cls, M>(args, kwargs, [self](auto&&... a) -> py::Result {
    auto op = start_request<State, M>(self)(std::move(a)...);
    return spawn_future(std::move(op), M.maker);
  });
}

template <auto& Cls, auto& M>
PyObject* blocking_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  using State = typename std::remove_cvref_t<decltype(Cls)>::value_type;
  return call_with_args<Cls, M>(args, kwargs, [self](auto&&... a) -> py::Result {
    auto op = start_request<State, M>(self)(std::move(a)...);
    auto outcome = run_blocking(std::move(op));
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
