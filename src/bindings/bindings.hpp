// The Python face of veltrane: how the module, its classes and its methods
// are put together. Include this header to write a client class.
//
// Layers (each looks only down):
//   py/          the binding layer over the CPython limited API:
//                  ref.hpp    `Ref` (owned reference; a release without the
//                             lock is queued), `GilAcquire`, `GilRelease`
//                  error.hpp  `Error` (an exception described off the lock or
//                             taken from Python), `Result`, `Panic`
//                  guard.hpp  `guarded`: the entry guard of every function the
//                             interpreter calls (Panic -> PanicException)
//                  types.hpp  `Class<T>`: classes built by PyType_FromSpec whose
//                             instances hold one native value; `make_object`
//                  args.hpp   argument sorting with the exact TypeError texts,
//                             and the converters extract_string, extract_u32,
//                             extract_i64, extract_f64, extract_bool,
//                             extract_string_list, extract_int_list
//                  json.hpp   JSON value -> new Python objects
//   error.hpp        service errors -> exceptions (`to_error` overloads)
//   converters.hpp   text arguments -> first-generation enumerations
//   record.hpp       record classes as tables; makers of record objects and lists
//   runtime.hpp      the bridge runtime, the SharedRuntime, `run_blocking`
//   bridge.hpp       asyncio futures: `spawn_future`
//   method.hpp       method rows and the frames that run them
//   registry.hpp     what module initialisation registers, in order
//   module.cpp       `PyInit__veltrane` and the execution step
//   records/*.cpp    the record classes of each service (registration lists)
//
// Writing a client class (for example the order-book sub-API `ClobMarkets`
// and its blocking twin):
//
//  1. The native value an instance holds, shared with the root and the other
//     sub-APIs by reference count:
//         struct MarketsState { std::shared_ptr<clob::ClobService> service; };
//  2. The class objects. The method tables are declared first so that rows
//     and classes can name each other:
//         extern PyMethodDef kMarketsMethods[], kMarketsSyncMethods[];
//         constinit py::Class<MarketsState> kClobMarkets{"ClobMarkets", nullptr,
//                                                        kMarketsMethods};
//         constinit py::Class<MarketsState> kClobMarketsSync{"ClobMarketsSync", nullptr,
//                                                            kMarketsSyncMethods};
//     A root class has a documentation text in text-signature form and a
//     constructor: `doc = "ClobClient()\n--\n\n"`, `tp_new = &new_slot<kClobClient, kNew>`
//     with `constexpr auto kNew = constructor([]() -> std::expected<ClientState, py::Error> {...});`
//     (parameters as for methods; a constructor without any refuses every
//     argument with "ClobClient.__new__() takes 0 positional arguments but 1 was given").
//     A class without `tp_new` refuses "cannot create 'builtins.ClobMarkets' instances".
//  3. One row per method (method.hpp), shared by the two twins:
//         constexpr auto kOrderBook = method(
//             "order_book", "order_book($self, token_id)\n--\n\n",
//             [](MarketsState s, std::string token_id)
//                 -> boost::asio::awaitable<std::expected<json::Value, clob::ClobError>> {
//               ...;  // runs on a runtime worker, without the lock
//               co_return clob::serialize_order_book(std::move(book));
//             },
//             record_object<clob::OrderBook>,              // records/clob.hpp
//             required("token_id", py::extract_string));
//     Coroutine parameters are taken by value (g++ 12 dangles references),
//     and never `co_await (c ? f() : g())` (g++ 12 frees the frame twice).
//     An argument converted inside the request (the order-book `side`) is a
//     plain `std::string` parameter; the body calls `parse_side_arg<clob::Side>`
//     and returns its `py::Error` (then E is `py::Error`, and a ClobError is
//     turned into one with `to_error`).
//  4. The tables:
//         PyMethodDef kMarketsMethods[] = {async_def<kClobMarkets, kOrderBook>(), ..., {}};
//         PyMethodDef kMarketsSyncMethods[] = {blocking_def<kClobMarketsSync, kOrderBook>(), ..., {}};
//     Accessors answer at once under the lock:
//         constexpr auto kMarkets = method("markets", "markets($self)\n--\n\n",
//             [](const ClientState& s) { return py::make_object(kClobMarkets, MarketsState{s.service}); },
//             nullptr);
//         ... immediate_def<kClobClient, kMarkets>() ...
//  5. Registration: a group function in registry.hpp returning the entries
//     in registration order (`class_entry(kClobClient)`, ...), listed in
//     module.cpp at its place (the order-book client classes come last in
//     the main module).
//
// What the frames guarantee: arguments are sorted and converted at the call
// (TypeError texts naming "<Class>.<method>()", converter errors prefixed
// "argument '<name>': " when they are TypeErrors); an awaitable method needs
// a running event loop and returns an asyncio future at once; a blocking
// method releases the lock for the whole request and cannot be cancelled; a
// service error becomes its exception class with the six attributes; a
// broken invariant becomes PanicException (blocking) or RuntimeError
// "request task failed: ..." (awaited), never a crash. No worker thread
// touches a Python object without the lock: record values are built off the
// lock, and only the delivery on the loop's thread (or the blocking caller,
// once it holds the lock again) wraps them.
#pragma once

#include "bindings/converters.hpp"
#include "bindings/error.hpp"
#include "bindings/method.hpp"
#include "bindings/py/args.hpp"
#include "bindings/py/types.hpp"
#include "bindings/record.hpp"
#include "bindings/registry.hpp"
#include "bindings/records/clob.hpp"
