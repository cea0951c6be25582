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
//   record.hpp       record classes made from record descriptions; makers
//   runtime.hpp      `run_blocking`, the wait of the blocking methods
//   bridge.hpp       asyncio futures: `spawn_future`
//   method.hpp       method rows and the frames that run them
//   registry.hpp     what module initialisation registers, in order
//   module.cpp       `PyInit__veltrane` and the execution step
//   records/*.cpp    the record classes of each service (registration lists)
//
// Writing a client class (bindings/clients/clob.cpp is the worked example):
//
//  1. The native value every instance holds, shared with the root and the
//     other sub-APIs by reference count:
//         struct ClobState { std::shared_ptr<const clob::ClobClientValue> service; };
//  2. An adapter that tells the generic request body how to reach the
//     service: the service api from the state, and its generic value sender:
//         struct ClobCalls {
//           static clob::ClobApi api(const ClobState& s);
//           static auto send_value(const auto& route, const clob::ClobApi& api, auto&&... a);
//         };
//  3. One row per method (method.hpp). A request method is its route row
//     (the service's api headers), its result maker and its Python
//     parameters in the route's order; the wire keys are the route's:
//         constexpr auto kOrderBook = route_method<ClobCalls>(
//             "order_book", clob::routes::kBook, record_object<clob::OrderBook>,
//             required("token_id", py::extract_string));
//     An argument checked inside the request (its error surfaces when the
//     call is awaited) takes a late converter: `.inside(&parse_side_arg<clob::Side>)`.
//     A method that is no route (ping) is `method(name, &body, maker, params...)`
//     with a coroutine body taking the state and the arguments by value.
//     The text signature is made from the row.
//  4. The classes. One list of rows gives both twins' tables, in the order
//     Python lists them:
//         using MarketRows = Rows<kGet, kOrderBook, ...>;
//         constinit py::Class<ClobState> kClobMarkets{
//             .name = "ClobMarkets", .methods = MarketRows::async_table<kClobMarkets>};
//         constinit py::Class<ClobState> kClobMarketsSync{
//             .name = "ClobMarketsSync", .methods = MarketRows::blocking_table<kClobMarketsSync>};
//     Accessors answer at once under the lock (`immediate_table`). A root
//     class has a documentation text in text-signature form and a
//     constructor row: `.tp_new = &new_slot<kClobClient, kNew>`; a class
//     without one refuses "cannot create '<name>' instances".
//  5. Registration: a group function in registry.hpp returning the entries
//     in registration order (`class_entry(kClobClient)`, ...), listed in
//     module.cpp at its place. Record classes need nothing but their
//     records' descriptions and one `record_entry<R>()` line in records/.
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
