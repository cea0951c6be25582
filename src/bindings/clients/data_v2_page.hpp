// Pages of the paged second-generation routes as Python objects, and the
// iterators that walk every page of a route.
//
// What the `DataV2` / `DataV2Sync` methods use:
//
//   // One-page methods: the route's page as the value senders give it
//   // (data::v2::PageValue: the "data" array and the written pagination)
//   // becomes a `Page` whose rows are objects of Row's record class. Usable
//   // as a method row's result maker (needs the lock, like every maker).
//   route_method<V2Calls>("trades", routes::kTrades, page_object<data::v2::Trade>, ...);
//
//   // iter_* methods, under the lock, after every argument is converted and
//   // checked and the request is built (its cursor, if any, is the first one
//   // sent). Nothing is sent and no event loop is needed here; the first
//   // step of the iterator sends the first request.
//   return new_page_iterator<data::v2::Trade>(std::move(cursor_request));       // DataV2
//   return new_page_iterator_sync<data::v2::Trade>(std::move(cursor_request));  // DataV2Sync
//
// `cursor_request` is any value with the members `request` (a core::Request)
// and `cursor` (an optional text), such as data::v2::CursorRequest. The
// iterator owns the walk (data/v2/walk.hpp) and with it the request and its
// copy of the client, so the client object may go away while it lives.
//
// `PageIterator.__anext__` returns an asyncio future (the running loop is
// needed at the call) for the next `Page`; the end fails it with
// StopAsyncIteration. `PageIteratorSync.__next__` waits for the next page
// with the interpreter lock released. Steps of one iterator take turns, from
// any number of tasks or threads, and each gets its own page; a walk error
// is raised by one step only and every later step ends the iteration.
// Cancelling an awaited `__anext__` loses nothing: a step still in flight
// stays in the walk and the next `__anext__` takes its page, and a page that
// was already fetched for the cancelled await is handed back and comes with
// the next step that starts after it was given up.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "bindings/py/error.hpp"
#include "bindings/py/types.hpp"
#include "bindings/record.hpp"
#include "core/request.hpp"
#include "data/v2/send.hpp"
#include "data/v2/walk.hpp"
#include "json/value.hpp"

namespace veltrane::bindings {

// The class objects of the submodule `v2` (created once, on first use).
std::expected<PyTypeObject*, py::Error> get_page_type();
std::expected<PyTypeObject*, py::Error> get_page_iterator_type();
std::expected<PyTypeObject*, py::Error> get_page_iterator_sync_type();

// A new `Page` owning the row objects (in order) and the pagination value.
// Needs the lock; the only failure is the interpreter's own.
py::Result new_page_object(std::vector<py::Ref> rows, json::Value pagination);

// A page's rows as new objects of `rows` (in page order) and its pagination,
// made into a `Page`. Needs the lock.
py::Result wrap_page(RecordClass& rows, data::v2::PageValue page);

// Iterators over `walk`, whose steps are awaited on the exchange thread of
// `transport` (the walk's client's; any exchange thread without one). Need
// the lock; nothing is sent.
py::Result new_page_iterator(RecordClass& rows, std::shared_ptr<data::v2::PageWalk> walk,
                             std::shared_ptr<core::Transport> transport);
py::Result new_page_iterator_sync(RecordClass& rows, std::shared_ptr<data::v2::PageWalk> walk,
                                  std::shared_ptr<core::Transport> transport);

// The result maker of a one-page method of rows of type Row.
template <class Row>
py::Result page_object(data::v2::PageValue page) {
  return wrap_page(record_class<Row>, std::move(page));
}

namespace detail {
template <class Row, class C, class Make>
py::Result iterator_of(C start, Make make) {
  core::Request request(std::move(start.request));
  std::shared_ptr<core::Transport> transport = request.client.transport();
  std::shared_ptr<data::v2::PageWalk> walk = data::v2::make_page_walk<Row>(
      std::move(request), std::optional<std::string>(std::move(start.cursor)));
  return make(record_class<Row>, std::move(walk), std::move(transport));
}
}  // namespace detail

// The iterators of an `iter_*` method over the pages of Row.
template <class Row, data::v2::CursorRequestLike C>
py::Result new_page_iterator(C start) {
  return detail::iterator_of<Row>(
      std::move(start),
      [](RecordClass& rows, std::shared_ptr<data::v2::PageWalk> walk,
         std::shared_ptr<core::Transport> transport) {
        return new_page_iterator(rows, std::move(walk), std::move(transport));
      });
}

template <class Row, data::v2::CursorRequestLike C>
py::Result new_page_iterator_sync(C start) {
  return detail::iterator_of<Row>(
      std::move(start),
      [](RecordClass& rows, std::shared_ptr<data::v2::PageWalk> walk,
         std::shared_ptr<core::Transport> transport) {
        return new_page_iterator_sync(rows, std::move(walk), std::move(transport));
      });
}

}  // namespace veltrane::bindings
