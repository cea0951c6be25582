// Pages of the second-generation routes and their iterators.
//
// A `Page` holds its rows as record objects, made once when the page is
// made, and its pagination as the JSON value a `Pagination` object holds.
//
// An iterator holds one shared `Walker`: the walk, the executor its steps
// are awaited on, and the row class. Every step (an `__anext__` await or a
// `__next__` call) takes the walk's next item on that executor without the
// interpreter lock; the item travels to the Python side inside a `Taken`,
// and only there, under the lock, do its rows become objects. A `Taken`
// that is dropped before it was turned into Python objects (its await was
// cancelled after the item had been fetched) gives the item back to its
// walker, and the next step takes it before asking the walk: a cancelled
// await costs no page and no second request. The hand-back happens where
// the bridge drops the outcome (on the loop's thread when the await was
// given up after the page arrived), so a step started in between, before
// the loop ran again, may take the following page first.
#include "bindings/clients/data_v2_page.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "bindings/bridge.hpp"
#include "bindings/error.hpp"
#include "bindings/py/guard.hpp"
#include "bindings/py/ref.hpp"
#include "bindings/registry.hpp"
#include "bindings/runtime.hpp"
#include "core/fork_lock.hpp"
#include "core/threads.hpp"
#include "core/transport.hpp"
#include "data/v2/page.hpp"
#include "json/writer.hpp"

namespace veltrane::bindings {
namespace {

namespace asio = boost::asio;
using data::v2::PageValue;
using data::v2::PageWalk;
using data::v2::WalkStep;
using py::Error;
using py::Ref;

// ---- Page ---------------------------------------------------------------------------

struct PageState {
  std::vector<Ref> rows;
  json::Value pagination;
};

Py_ssize_t page_len(PyObject* self);
PyObject* page_repr(PyObject* self);
PyObject* page_data(PyObject* self, void*);
PyObject* page_pagination(PyObject* self, void*);

PyGetSetDef g_page_getset[] = {
    {"data", &page_data, nullptr, "The page's rows.", nullptr},
    {"pagination", &page_pagination, nullptr,
     "Paging state; follow `next_cursor` until it is `None`.", nullptr},
    {},
};

const PyType_Slot g_page_slots[] = {
    {Py_sq_length, reinterpret_cast<void*>(&page_len)},
    {Py_tp_repr, reinterpret_cast<void*>(&page_repr)},
    {Py_tp_getset, g_page_getset},
};

constinit py::Class<PageState> kPage{
    .name = "Page",
    .doc = "One page of a paged route: its rows, already wrapped, and its pagination.",
    .extra = g_page_slots,
};

PageState& page_of(PyObject* self) { return py::value_of<PageState>(self); }

Py_ssize_t page_len(PyObject* self) {
  // The interpreter's slot wrapper has checked the class already.
  return static_cast<Py_ssize_t>(page_of(self).rows.size());
}

PyObject* page_repr(PyObject* self) {
  return py::guarded([&]() -> py::Result {
    const PageState& page = page_of(self);
    std::string text = "Page(rows=";
    text += std::to_string(page.rows.size());
    text += ", pagination=";
    json::write_compact(page.pagination, text);
    text += ')';
    Ref s = py::str(text);
    if (!s) return std::unexpected(Error::fetch());
    return s;
  });
}

PyObject* page_data(PyObject* self, void*) {
  return py::guarded([&]() -> py::Result {
    const PageState& page = page_of(self);
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(page.rows.size())));
    if (!list) return std::unexpected(Error::fetch());
    for (std::size_t i = 0; i < page.rows.size(); ++i) {
      // PyList_SetItem takes over the new reference, also when it fails.
      if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i),
                         Ref(page.rows[i]).release()) != 0)
        return std::unexpected(Error::fetch());
    }
    return list;
  });
}

PyObject* page_pagination(PyObject* self, void*) {
  return py::guarded([&]() -> py::Result {
    return record_object<data::v2::Pagination>(json::Value(page_of(self).pagination));
  });
}

// ---- the walker and its steps ----------------------------------------------------------

// What one iterator shares with its steps in flight.
struct Walker {
  std::shared_ptr<PageWalk> walk;
  std::shared_ptr<core::Transport> transport;  // may be null
  RecordClass* rows = nullptr;

  // Where the steps are awaited; needs the interpreter lock. Looked up
  // again in a forked child, where the parent's exchange threads are gone.
  asio::any_io_executor executor() {
    const std::uint64_t now = core::fork_generation();
    if (!ex || generation != now) {
      ex = transport ? transport->executor() : asio::any_io_executor(core::next_exchange_executor());
      generation = now;
    }
    return ex;
  }
  asio::any_io_executor ex;
  std::uint64_t generation = 0;

  // Items handed back by steps whose await was given up, oldest first.
  core::ForkFreshLock<std::mutex> mutex;
  std::deque<std::pair<std::uint64_t, WalkStep>> returned;
  std::uint64_t taken = 0;  // numbers the items in the order they were taken
};

// One item on its way to Python. Dropped unconsumed, it goes back to its
// walker, at its place among the other returned items.
class Taken {
 public:
  Taken() = default;
  Taken(std::shared_ptr<Walker> walker, std::uint64_t number, WalkStep item)
      : walker_(std::move(walker)), number_(number), item_(std::move(item)) {}
  Taken(Taken&& o) noexcept
      : walker_(std::move(o.walker_)), number_(o.number_), item_(std::move(o.item_)) {
    o.item_.reset();
  }
  Taken& operator=(Taken&& o) noexcept {
    if (this != &o) {
      give_back();
      walker_ = std::move(o.walker_);
      number_ = o.number_;
      item_ = std::move(o.item_);
      o.item_.reset();
    }
    return *this;
  }
  Taken(const Taken&) = delete;
  Taken& operator=(const Taken&) = delete;
  ~Taken() { give_back(); }

  // The item, now the caller's.
  WalkStep take() {
    WalkStep out = std::move(*item_);
    item_.reset();
    return out;
  }
  RecordClass& rows() const { return *walker_->rows; }

 private:
  void give_back() noexcept {
    if (!item_ || !walker_) return;
    try {
      std::lock_guard lock(walker_->mutex);
      auto& q = walker_->returned;
      auto at = std::find_if(q.begin(), q.end(), [&](const auto& e) { return e.first > number_; });
      q.emplace(at, number_, std::move(*item_));
    } catch (...) {
      // Without memory to keep it, the item is dropped.
    }
    item_.reset();
  }

  std::shared_ptr<Walker> walker_;
  std::uint64_t number_ = 0;
  std::optional<WalkStep> item_;
};

// One step: an item given back earlier, else the walk's next one. Runs on
// the walker's executor, without the lock; owns what it needs.
asio::awaitable<std::expected<Taken, Error>> take_step(std::shared_ptr<Walker> walker) {
  std::optional<std::pair<std::uint64_t, WalkStep>> back;
  {
    std::lock_guard lock(walker->mutex);
    if (!walker->returned.empty()) {
      back.emplace(std::move(walker->returned.front()));
      walker->returned.pop_front();
    }
  }
  if (back) co_return Taken(std::move(walker), back->first, std::move(back->second));
  asio::awaitable<WalkStep> next = walker->walk->next();
  WalkStep item = co_await std::move(next);
  std::uint64_t number;
  {
    std::lock_guard lock(walker->mutex);
    number = walker->taken++;
  }
  co_return Taken(std::move(walker), number, std::move(item));
}

// A page item as a `Page`; needs the lock. Each row object shares the rows'
// storage (json/value.hpp).
py::Result page_from_value(RecordClass& rows, PageValue page) {
  if (page.rows.kind() != json::Kind::Array)
    return std::unexpected(
        Error::make(py::ExcKind::RuntimeError, "a page's rows were not read as a JSON array"));
  const json::ArrayView array = page.rows.as_array();
  std::vector<Ref> objects;
  objects.reserve(array.size());
  for (const json::Value& row : array) {
    py::Result object = new_record(rows, row);
    if (!object) return object;  // the objects made so far go with `objects`
    objects.push_back(std::move(*object));
  }
  return new_page_object(std::move(objects), std::move(page.pagination));
}

// The outcome of an `__anext__` step, under the lock on the loop's thread.
py::Result anext_outcome(Taken taken) {
  RecordClass& rows = taken.rows();
  WalkStep item = taken.take();
  if (!item) return std::unexpected(to_error(item.error()));
  if (!*item) {
    Ref stop = Ref::steal(PyObject_CallNoArgs(PyExc_StopAsyncIteration));
    if (!stop) return std::unexpected(Error::fetch());
    return std::unexpected(Error::from_exception(std::move(stop)));
  }
  return page_from_value(rows, std::move(**item));
}

// ---- PageIterator / PageIteratorSync --------------------------------------------------

struct IteratorState {
  std::shared_ptr<Walker> walker;
};

PyObject* iter_self(PyObject* self) {
  Py_INCREF(self);
  return self;
}

PyObject* page_iterator_anext(PyObject* self) {
  return py::guarded([&]() -> py::Result {
    std::shared_ptr<Walker> walker = py::value_of<IteratorState>(self).walker;
    asio::any_io_executor ex = walker->executor();
    asio::awaitable<std::expected<Taken, Error>> op = take_step(std::move(walker));
    return spawn_future(std::move(ex), std::move(op), &anext_outcome);
  });
}

PyObject* page_iterator_sync_next(PyObject* self) {
  return py::guarded([&]() -> py::Result {
    std::shared_ptr<Walker> walker = py::value_of<IteratorState>(self).walker;
    asio::any_io_executor ex = walker->executor();
    asio::awaitable<std::expected<Taken, Error>> op = take_step(std::move(walker));
    std::expected<Taken, Error> taken = run_blocking(std::move(ex), std::move(op));
    if (!taken) return std::unexpected(std::move(taken.error()));
    RecordClass& rows = taken->rows();
    WalkStep item = taken->take();
    if (!item) return std::unexpected(to_error(item.error()));
    // The end: no object and no exception, which ends a `for` loop.
    if (!*item) return Ref();
    return page_from_value(rows, std::move(**item));
  });
}

const PyType_Slot g_iterator_slots[] = {
    {Py_am_aiter, reinterpret_cast<void*>(&iter_self)},
    {Py_am_anext, reinterpret_cast<void*>(&page_iterator_anext)},
};

const PyType_Slot g_iterator_sync_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(&iter_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(&page_iterator_sync_next)},
};

constinit py::Class<IteratorState> kPageIterator{
    .name = "PageIterator",
    .doc = "Async iterator over every page of a route, from `DataV2.iter_*`. Each page\n"
           "re-sends the filters the walk started with.",
    .extra = g_iterator_slots,
};

constinit py::Class<IteratorState> kPageIteratorSync{
    .name = "PageIteratorSync",
    .doc = "Iterator over every page of a route, from `DataV2Sync.iter_*`.",
    .extra = g_iterator_sync_slots,
};

py::Result new_iterator(py::Class<IteratorState>& cls, RecordClass& rows,
                        std::shared_ptr<PageWalk> walk, std::shared_ptr<core::Transport> transport) {
  auto walker = std::make_shared<Walker>();
  walker->walk = std::move(walk);
  walker->transport = std::move(transport);
  walker->rows = &rows;
  return py::make_object(cls, IteratorState{std::move(walker)});
}

}  // namespace

// ---- interface ---------------------------------------------------------------------------

std::expected<PyTypeObject*, py::Error> get_page_type() { return kPage.type(); }
std::expected<PyTypeObject*, py::Error> get_page_iterator_type() { return kPageIterator.type(); }
std::expected<PyTypeObject*, py::Error> get_page_iterator_sync_type() {
  return kPageIteratorSync.type();
}

py::Result new_page_object(std::vector<py::Ref> rows, json::Value pagination) {
  return py::make_object(kPage, PageState{std::move(rows), std::move(pagination)});
}

py::Result wrap_page(RecordClass& rows, data::v2::PageValue page) {
  return page_from_value(rows, std::move(page));
}

py::Result new_page_iterator(RecordClass& rows, std::shared_ptr<data::v2::PageWalk> walk,
                             std::shared_ptr<core::Transport> transport) {
  return new_iterator(kPageIterator, rows, std::move(walk), std::move(transport));
}

py::Result new_page_iterator_sync(RecordClass& rows, std::shared_ptr<data::v2::PageWalk> walk,
                                  std::shared_ptr<core::Transport> transport) {
  return new_iterator(kPageIteratorSync, rows, std::move(walk), std::move(transport));
}

ClassGroup data_v2_page_classes() {
  static const ClassEntry entries[] = {
      class_entry(kPage),
      class_entry(kPageIterator),
      class_entry(kPageIteratorSync),
  };
  return entries;
}

}  // namespace veltrane::bindings
