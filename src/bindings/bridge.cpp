#include "bindings/bridge.hpp"

#include <mutex>
#include <unordered_map>
#include <vector>

#include "bindings/py/guard.hpp"

namespace veltrane::bindings::detail {

using py::Error;
using py::Ref;

struct Item {
  Ref future;
  std::unique_ptr<Delivery> delivery;
};

// The outcomes waiting for one event loop.
struct LoopQueue {
  Ref loop;
  Ref call_soon_threadsafe;
  std::mutex mutex;  // never held while taking the interpreter lock
  std::vector<Item> items;
};

namespace {

constexpr const char* kCallCapsule = "veltrane.call";
constexpr const char* kQueueCapsule = "veltrane.loop_queue";

// Names and functions looked up once (under the lock; never released).
struct Names {
  PyObject* cancelled;
  PyObject* set_result;
  PyObject* set_exception;
  PyObject* create_future;
  PyObject* add_done_callback;
  PyObject* call_exception_handler;
  PyObject* get_running_loop;
  PyObject* context_none;  // {"context": None}
};

Names& names() {
  static Names* n = [] {
    auto intern = [](const char* s) {
      PyObject* o = PyUnicode_InternFromString(s);
      if (o == nullptr) py::fatal("the interpreter could not create a name");
      return o;
    };
    auto* made = new Names{};
    made->cancelled = intern("cancelled");
    made->set_result = intern("set_result");
    made->set_exception = intern("set_exception");
    made->create_future = intern("create_future");
    made->add_done_callback = intern("add_done_callback");
    made->call_exception_handler = intern("call_exception_handler");
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) py::fatal("could not import asyncio");
    made->get_running_loop = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
    if (made->get_running_loop == nullptr) py::fatal("asyncio has no get_running_loop");
    made->context_none = PyDict_New();
    if (made->context_none == nullptr ||
        PyDict_SetItemString(made->context_none, "context", Py_None) != 0)
      py::fatal("the interpreter could not create a dict");
    return made;
  }();
  return *n;
}

// One queue per event loop while calls for it are in flight. Read and
// written under the interpreter lock only.
std::unordered_map<PyObject*, std::weak_ptr<LoopQueue>>& queues() {
  static auto* m = new std::unordered_map<PyObject*, std::weak_ptr<LoopQueue>>;
  return *m;
}

std::expected<std::shared_ptr<LoopQueue>, Error> queue_for(PyObject* loop) {
  auto& m = queues();
  // A queue holds its loop, so while it lives no other loop can have the
  // same address; an expired entry is simply replaced.
  if (auto it = m.find(loop); it != m.end())
    if (std::shared_ptr<LoopQueue> q = it->second.lock()) return q;
  if (m.size() >= 64) std::erase_if(m, [](const auto& kv) { return kv.second.expired(); });
  auto q = std::make_shared<LoopQueue>();
  q->loop = Ref::borrow(loop);
  q->call_soon_threadsafe = Ref::steal(PyObject_GetAttrString(loop, "call_soon_threadsafe"));
  if (!q->call_soon_threadsafe) return std::unexpected(Error::fetch());
  m[loop] = q;
  return q;
}

// `future.cancelled()`; an error is printed and counts as not cancelled.
bool is_cancelled(PyObject* future) {
  Ref r = Ref::steal(PyObject_CallMethodObjArgs(future, names().cancelled, nullptr));
  if (!r) {
    PyErr_PrintEx(0);
    return false;
  }
  return r.get() == Py_True;
}

void destroy_call_capsule(PyObject* cap) noexcept {
  py::GilHeld held;
  delete static_cast<std::shared_ptr<Call>*>(PyCapsule_GetPointer(cap, kCallCapsule));
}

void destroy_queue_capsule(PyObject* cap) noexcept {
  py::GilHeld held;
  delete static_cast<std::shared_ptr<LoopQueue>*>(PyCapsule_GetPointer(cap, kQueueCapsule));
}

// The future's done-callback: a cancelled future cancels its request.
PyObject* on_future_done(PyObject* cap, PyObject* future) {
  return py::guarded([&]() -> py::Result {
    if (is_cancelled(future)) {
      auto* call = static_cast<std::shared_ptr<Call>*>(PyCapsule_GetPointer(cap, kCallCapsule));
      if (call == nullptr) return std::unexpected(Error::fetch());
      std::shared_ptr<Call> c = *call;
      c->cancelled.store(true, std::memory_order_release);
      // The signal belongs to the strand; a request that already completed
      // keeps its (stale) handler installed and must not see a late emit.
      boost::asio::post(c->strand, [c] {
        if (!c->completed) c->signal.emit(boost::asio::cancellation_type::terminal);
      });
    }
    return Ref::borrow(Py_None);
  });
}

// Hands the pending error of a failed completion to the loop's exception
// handler, as the loop does for a callback that raises.
void report_to_loop(PyObject* loop, PyObject* future) {
  Ref exc = std::move(Error::fetch()).into_instance();
  Ref context = Ref::steal(PyDict_New());
  Ref message = py::str("Exception in callback completing a future");
  if (!context || !message || PyDict_SetItemString(context.get(), "message", message.get()) != 0 ||
      PyDict_SetItemString(context.get(), "exception", exc.get()) != 0 ||
      PyDict_SetItemString(context.get(), "future", future) != 0) {
    PyErr_PrintEx(0);
    return;
  }
  Ref r = Ref::steal(
      PyObject_CallMethodObjArgs(loop, names().call_exception_handler, context.get(), nullptr));
  if (!r) PyErr_PrintEx(0);
}

// The value or exception to set, made under the lock. A broken invariant in
// a maker completes the future with PanicException instead of escaping.
std::pair<Ref, bool> outcome_of(Delivery& d) {
  std::optional<py::Result> r;
  try {
    r.emplace(d.make());
  } catch (const std::exception& e) {
    r.emplace(std::unexpected(Error::make(py::ExcKind::Panic, e.what())));
  } catch (...) {
    r.emplace(std::unexpected(Error::make(py::ExcKind::Panic, "an unknown internal error occurred")));
  }
  if (*r) return {std::move(**r), true};
  try {
    return {std::move(r->error()).into_instance(), false};
  } catch (const std::exception& e) {
    py::raise_panic(e.what());
  } catch (...) {
    py::raise_panic("an unknown internal error occurred");
  }
  return {std::move(Error::fetch()).into_instance(), false};
}

void complete(LoopQueue& q, Item& item) {
  PyObject* future = item.future.get();
  if (is_cancelled(future)) return;
  auto [value, ok] = outcome_of(*item.delivery);
  PyObject* method = ok ? names().set_result : names().set_exception;
  Ref r = Ref::steal(PyObject_CallMethodObjArgs(future, method, value.get(), nullptr));
  if (!r) report_to_loop(q.loop.get(), future);
}

// Runs on the loop's thread: completes every queued future.
PyObject* drain(PyObject* cap, PyObject*) {
  return py::guarded([&]() -> py::Result {
    auto* holder = static_cast<std::shared_ptr<LoopQueue>*>(PyCapsule_GetPointer(cap, kQueueCapsule));
    if (holder == nullptr) return std::unexpected(Error::fetch());
    std::shared_ptr<LoopQueue> q = *holder;
    std::vector<Item> batch;
    {
      std::lock_guard lock(q->mutex);
      batch.swap(q->items);
    }
    for (Item& item : batch) complete(*q, item);
    return Ref::borrow(Py_None);
  });
}

PyMethodDef g_done_def = {"_veltrane_future_done", &on_future_done, METH_O, nullptr};
PyMethodDef g_drain_def = {"_veltrane_deliver", &drain, METH_NOARGS, nullptr};

// Asks the loop to drain `q` on its own thread. Needs the lock.
void schedule_drain(const std::shared_ptr<LoopQueue>& q) {
  auto* holder = new std::shared_ptr<LoopQueue>(q);
  Ref cap = Ref::steal(PyCapsule_New(holder, kQueueCapsule, &destroy_queue_capsule));
  if (!cap) {
    delete holder;
    PyErr_PrintEx(0);
    return;
  }
  Ref fn = Ref::steal(PyCFunction_New(&g_drain_def, cap.get()));
  Ref args = fn ? Ref::steal(PyTuple_Pack(1, fn.get())) : Ref();
  Ref r = args ? Ref::steal(PyObject_Call(q->call_soon_threadsafe.get(), args.get(),
                                          names().context_none))
               : Ref();
  // A closed loop cannot take the drain: its futures stay pending.
  if (!r) PyErr_PrintEx(0);
}

struct FailureDelivery final : Delivery {
  explicit FailureDelivery(std::string m) : message(std::move(m)) {}
  py::Result make() override {
    return std::unexpected(
        Error::make(py::ExcKind::RuntimeError, "request task failed: " + message));
  }
  std::string message;
};

}  // namespace

std::expected<Prepared, Error> prepare_call() {
  Names& n = names();
  Ref loop = Ref::steal(PyObject_CallNoArgs(n.get_running_loop));
  if (!loop) return std::unexpected(Error::fetch());
  std::expected<std::shared_ptr<LoopQueue>, Error> queue = queue_for(loop.get());
  if (!queue) return std::unexpected(std::move(queue.error()));
  Ref future = Ref::steal(PyObject_CallMethodObjArgs(loop.get(), n.create_future, nullptr));
  if (!future) return std::unexpected(Error::fetch());

  auto call = std::make_shared<Call>(bridge_runtime().executor());
  call->queue = std::move(*queue);

  auto* holder = new std::shared_ptr<Call>(call);
  Ref cap = Ref::steal(PyCapsule_New(holder, kCallCapsule, &destroy_call_capsule));
  if (!cap) {
    delete holder;
    return std::unexpected(Error::fetch());
  }
  Ref callback = Ref::steal(PyCFunction_New(&g_done_def, cap.get()));
  if (!callback) return std::unexpected(Error::fetch());
  Ref added = Ref::steal(
      PyObject_CallMethodObjArgs(future.get(), n.add_done_callback, callback.get(), nullptr));
  if (!added) return std::unexpected(Error::fetch());

  call->future = future;
  return Prepared{std::move(call), std::move(future)};
}

void deliver(const std::shared_ptr<Call>& call, std::unique_ptr<Delivery> d) {
  if (call->cancelled.load(std::memory_order_acquire)) {
    call->future = Ref();  // released by the next thread that holds the lock
    return;
  }
  std::shared_ptr<LoopQueue> q = call->queue;
  bool first;
  {
    std::lock_guard lock(q->mutex);
    first = q->items.empty();
    q->items.push_back(Item{std::move(call->future), std::move(d)});
  }
  // Only the delivery that finds the queue empty schedules a drain; the
  // others ride along with it.
  if (first) {
    py::GilAcquire gil;
    schedule_drain(q);
  }
}

std::unique_ptr<Delivery> failure_delivery(std::exception_ptr e) {
  return std::make_unique<FailureDelivery>(exception_message(e));
}

}  // namespace veltrane::bindings::detail
