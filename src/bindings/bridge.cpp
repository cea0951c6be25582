#include "bindings/bridge.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <unordered_map>
#include <vector>

#include "bindings/py/guard.hpp"

namespace veltrane::bindings::detail {

using py::Error;
using py::Ref;

// The outcomes waiting for one event loop.
struct LoopQueue {
  ~LoopQueue() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  Ref loop;
  // The eventfd the loop watches; -1 when the loop is woken with
  // call_soon_threadsafe instead.
  int wake_fd = -1;
  // Set when the loop dropped its reader (it was closed): from then on a
  // delivery goes through call_soon_threadsafe, whose refusal is printed.
  std::atomic<bool> reader_gone{false};
  Ref call_soon_threadsafe;
  // Without the eventfd: the last drain asked for could not be (no memory
  // for the step): the next delivery asks again (under `mutex`).
  bool drain_unasked = false;
  std::mutex mutex;  // never held while taking the interpreter lock
  // The calls whose outcomes wait for the loop, in the order they came
  // (linked through Call::next_queued).
  std::shared_ptr<Call> first_queued;
  Call* last_queued = nullptr;
  // The calls of this loop still running, so that closing the loop stops
  // them (under `mutex`).
  std::unordered_map<Call*, std::weak_ptr<Call>> running;
  // Calls of this loop whose futures are not done yet. A future is done (its
  // answer set, or cancelled) before the task awaiting it resumes, so this
  // also counts answers that have arrived and wait for the loop to take
  // them: `running` forgets those as they are handed over. On the loop's
  // thread only (made by a call on it, settled by its completion or its
  // done-callback).
  std::size_t unsettled = 0;
  // Whether the loop's tick (see arm_tick) is scheduled. On the loop's
  // thread only.
  bool tick_armed = false;
};

namespace {

constexpr const char* kCallCapsule = "veltrane.call";
// How often a loop with calls of ours in flight is woken for nothing (the
// tick, see arm_tick).
constexpr double kTickEverySeconds = 1.0;
constexpr const char* kQueueCapsule = "veltrane.loop_queue";

// Names and functions looked up once (under the lock; never released).
struct Names {
  PyObject* cancelled;
  PyObject* set_result;
  PyObject* set_exception;
  PyObject* create_future;
  PyObject* add_done_callback;
  PyObject* remove_done_callback;
  PyObject* call_soon;
  PyObject* call_exception_handler;
  PyObject* get_running_loop;
  PyObject* add_reader;
  PyObject* call_later;
  PyObject* tick_every;  // seconds, a float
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
    made->remove_done_callback = intern("remove_done_callback");
    made->call_soon = intern("call_soon");
    made->call_exception_handler = intern("call_exception_handler");
    made->add_reader = intern("add_reader");
    made->call_later = intern("call_later");
    made->tick_every = PyFloat_FromDouble(kTickEverySeconds);
    if (made->tick_every == nullptr) py::fatal("the interpreter could not create a float");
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

// After a failed call into the loop that the module can do without: the
// pending error is dropped when it is an error (an Exception), and kept,
// true, when it is not (KeyboardInterrupt, SystemExit: raised there by a
// signal handler or the program, they must reach the program, or one
// Ctrl-C would be lost).
bool keep_unless_error() noexcept {
  if (PyErr_ExceptionMatches(PyExc_Exception)) {
    PyErr_Clear();
    return false;
  }
  return PyErr_Occurred() != nullptr;
}

// `future.cancelled()`; an error (an Exception) is printed and counts as not
// cancelled; anything else (a KeyboardInterrupt) is left set: nullopt.
std::optional<bool> is_cancelled(PyObject* future) {
  Ref r = Ref::steal(PyObject_CallMethodObjArgs(future, names().cancelled, nullptr));
  if (!r) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return std::nullopt;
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

// Stops `c`'s request on its own thread: whatever it waits on is abandoned
// and nothing is delivered.
void cancel_call(const std::shared_ptr<Call>& c) {
  c->cancelled.store(true, std::memory_order_release);
  // The signal belongs to the request's thread; a request that already
  // completed keeps its (stale) handler installed and must not see a late
  // emit.
  core::post_to_exchange(c->ex, [c] {
    if (!c->completed) c->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

// The loop dropped its reader: it was closed. Its calls still running can
// never be delivered, so they are stopped like cancelled ones (the server
// sees the connection go), and the outcomes already queued are dropped.
void destroy_reader_capsule(PyObject* cap) noexcept {
  py::GilHeld held;
  auto* q = static_cast<std::shared_ptr<LoopQueue>*>(PyCapsule_GetPointer(cap, kQueueCapsule));
  if (q != nullptr) {
    LoopQueue& queue = **q;
    queue.reader_gone.store(true, std::memory_order_release);
    std::unordered_map<Call*, std::weak_ptr<Call>> running;
    std::shared_ptr<Call> queued;
    {
      std::lock_guard lock(queue.mutex);
      running.swap(queue.running);
      queued = std::move(queue.first_queued);
      queue.last_queued = nullptr;
    }
    while (queued) {
      queued->future = Ref();
      queued->done_callback = Ref();
      queued->made = Ref();
      queued->outcome.reset();
      queued = std::move(queued->next_queued);
    }
    for (auto& [raw, weak] : running)
      if (std::shared_ptr<Call> c = weak.lock()) {
        try {
          cancel_call(c);
        } catch (...) {
          c->cancelled.store(true, std::memory_order_release);
        }
      }
  }
  delete q;
}

void forget_running(LoopQueue& q, Call* c) {
  std::lock_guard lock(q.mutex);
  q.running.erase(c);
}

// The call no longer counts among its loop's unsettled ones. On the loop's
// thread.
void settle(Call& c) {
  if (std::exchange(c.settled, true)) return;
  std::lock_guard lock(c.queue->mutex);
  if (c.queue->unsettled > 0) --c.queue->unsettled;
}

bool schedule_drain(const std::shared_ptr<LoopQueue>& q) noexcept;

// Puts calls taken from the queue (`head` and those linked after it) back at
// its front, and wakes the loop to take them again: an exception that must
// reach the program (pending, and kept) stopped their completion before it
// began. On the loop's thread, with the lock.
void requeue(const std::shared_ptr<LoopQueue>& q, std::shared_ptr<Call> head) {
  Call* tail = head.get();
  for (Call* c = tail; c != nullptr; c = c->next_queued.get()) {
    c->in_queue = true;
    tail = c;
  }
  {
    std::lock_guard lock(q->mutex);
    if (q->first_queued == nullptr) q->last_queued = tail;
    tail->next_queued = std::move(q->first_queued);
    q->first_queued = std::move(head);
  }
  // A delivery finds the queue taken and does not wake the loop: it is
  // woken here.
  if (q->wake_fd >= 0) {
    const std::uint64_t one = 1;
    while (::write(q->wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    return;
  }
  std::optional<Error> pending;
  if (PyErr_Occurred()) pending.emplace(Error::fetch());
  if (!schedule_drain(q)) {
    std::lock_guard lock(q->mutex);
    q->drain_unasked = true;
  }
  if (pending) std::move(*pending).restore();
}

// Hands the pending error of a failed completion to the loop's exception
// handler, as the loop does for a callback that raises. False, with it set,
// when the handler raised an exception that is no error (KeyboardInterrupt,
// SystemExit): as from the loop's own, it goes to the program.
bool report_to_loop(PyObject* loop, PyObject* future) {
  Ref exc = std::move(Error::fetch()).into_instance();
  Ref context = Ref::steal(PyDict_New());
  Ref message = py::str("Exception in callback completing a future");
  if (!context || !message || PyDict_SetItemString(context.get(), "message", message.get()) != 0 ||
      PyDict_SetItemString(context.get(), "exception", exc.get()) != 0 ||
      PyDict_SetItemString(context.get(), "future", future) != 0) {
    PyErr_PrintEx(0);
    return true;
  }
  Ref r = Ref::steal(
      PyObject_CallMethodObjArgs(loop, names().call_exception_handler, context.get(), nullptr));
  if (r) return true;
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_PrintEx(0);
  return true;
}

// The value or exception to set, made under the lock. A broken invariant in
// a maker completes the future with PanicException instead of escaping. No
// outcome at all: memory ran out for it, MemoryError.
std::pair<Ref, bool> outcome_of(Delivery* d) {
  if (d == nullptr) {
    PyErr_NoMemory();
    return {std::move(Error::fetch()).into_instance(), false};
  }
  std::optional<py::Result> r;
  try {
    r.emplace(d->make());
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

// Completes the future of `c`, whose outcome the drain took: run by the loop
// as a callback of its own (see drain). Anything but an error raised while
// it runs the loop's code (the future's scheduling of its callbacks) goes
// to the program, as from asyncio's own callbacks; an error goes to the
// loop's exception handler. A signal's exception already pending when the
// value is made is raised before the future is touched: the completion is
// queued again, so that nothing is lost.
py::Result complete_on_loop(const std::shared_ptr<Call>& c, PyObject* future) {
  LoopQueue& q = *c->queue;
  Ref value;
  bool ok;
  if (c->made) {
    value = std::move(c->made);
    ok = c->made_ok;
  } else {
    std::unique_ptr<Delivery> outcome = std::move(c->outcome);
    std::tie(value, ok) = outcome_of(outcome.get());
  }
  // The handler of a signal taken while the value was made runs here, not
  // inside the future's scheduling of its callbacks, where an exception
  // would leave it done with its awaiting task never woken; and so does
  // one whose taking off of the done-callback fails.
  if (PyErr_CheckSignals() == 0) {
    // Taken off, so that the future's scheduling does not run it again
    // (should that fail, it runs, and finds the call settled).
    Ref removed = Ref::steal(
        PyObject_CallMethodObjArgs(future, names().remove_done_callback, c->callback_itself, nullptr));
    if (!removed && PyErr_ExceptionMatches(PyExc_Exception)) PyErr_Clear();
  }
  if (PyErr_Occurred()) {
    c->made = std::move(value);
    c->made_ok = ok;
    c->future = Ref::borrow(future);
    c->done_callback = Ref::borrow(c->callback_itself);
    if (!c->in_queue) requeue(c->queue, c);
    return std::unexpected(Error::fetch());
  }
  c->completed_on_loop = true;
  settle(*c);
  c->future = Ref();
  c->done_callback = Ref();
  PyObject* method = ok ? names().set_result : names().set_exception;
  Ref r = Ref::steal(PyObject_CallMethodObjArgs(future, method, value.get(), nullptr));
  if (!r && (!PyErr_ExceptionMatches(PyExc_Exception) || !report_to_loop(q.loop.get(), future)))
    return std::unexpected(Error::fetch());
  return Ref::borrow(Py_None);
}

// The future's done-callback, run by the loop when the future is done, and
// the callback the drain has the loop run to complete it. A cancelled
// future cancels its request.
PyObject* on_future_done(PyObject* cap, PyObject* future) {
  return py::guarded([&]() -> py::Result {
    auto* call = static_cast<std::shared_ptr<Call>*>(PyCapsule_GetPointer(cap, kCallCapsule));
    if (call == nullptr) return std::unexpected(Error::fetch());
    std::shared_ptr<Call> c = *call;
    std::optional<bool> cancelled = is_cancelled(future);
    if (!cancelled) return std::unexpected(Error::fetch());
    if (*cancelled) {
      if (!c->settled) {
        settle(*c);
        forget_running(*c->queue, c.get());
        cancel_call(c);
      }
      // What the call still holds goes now; its delivery may be on its way
      // (under the queue's mutex, and let go outside it).
      Ref held_future, held_callback;
      std::unique_ptr<Delivery> held_outcome;
      {
        std::lock_guard lock(c->queue->mutex);
        held_future = std::move(c->future);
        held_callback = std::move(c->done_callback);
        held_outcome = std::move(c->outcome);
      }
      c->made = Ref();
      return Ref::borrow(Py_None);
    }
    if (c->taken && !c->completed_on_loop) return complete_on_loop(c, future);
    // Done otherwise (by the program).
    settle(*c);
    return Ref::borrow(Py_None);
  });
}

// Has the loop complete the future of `c`, which the drain took, by a
// callback of its own (`loop.call_soon(done_callback, future)`), as asyncio
// completes its own futures: an exception raised in the loop's code as the
// future schedules its callbacks then leaves the loop as any callback's
// does. False, with the error set and the call left as it was, when the
// loop's call_soon raised an exception that is no error (KeyboardInterrupt).
// An error there (a closed loop) is reported, and the future completed here.
bool hand_to_loop(LoopQueue& q, const std::shared_ptr<Call>& c) {
  c->in_queue = false;
  if (!c->future || c->completed_on_loop) return true;  // cancelled, or done
  c->taken = true;
  Ref r = Ref::steal(PyObject_CallMethodObjArgs(q.loop.get(), names().call_soon, c->done_callback.get(),
                                                c->future.get(), nullptr));
  if (r) {
    c->future = Ref();
    c->done_callback = Ref();
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  Ref future = c->future;
  if (!report_to_loop(q.loop.get(), future.get())) return false;
  py::Result done = complete_on_loop(c, future.get());
  if (done) return true;
  std::move(done.error()).restore();
  return false;
}

// Runs on the loop's thread: hands every queued future to the loop for
// completion. Stopped by an exception that must reach the program: the
// calls not yet handed over are queued again, and the loop raises it.
PyObject* drain(PyObject* cap, PyObject*) {
  return py::guarded([&]() -> py::Result {
    auto* holder = static_cast<std::shared_ptr<LoopQueue>*>(PyCapsule_GetPointer(cap, kQueueCapsule));
    if (holder == nullptr) return std::unexpected(Error::fetch());
    std::shared_ptr<LoopQueue> q = *holder;
    if (q->wake_fd >= 0) {
      // Reset before taking the batch: a delivery that finds the queue
      // empty after this writes again, so none is left behind.
      std::uint64_t count;
      while (::read(q->wake_fd, &count, sizeof count) < 0 && errno == EINTR) {
      }
    }
    std::shared_ptr<Call> batch;
    {
      std::lock_guard lock(q->mutex);
      batch = std::move(q->first_queued);
      q->last_queued = nullptr;
    }
    while (batch) {
      std::shared_ptr<Call> next = std::move(batch->next_queued);
      if (!hand_to_loop(*q, batch)) {
        // This one too, unless it is queued again already: it was not
        // handed over, or it was completed here (and is skipped when taken
        // again).
        if (!batch->in_queue) {
          batch->next_queued = std::move(next);
          next = std::move(batch);
        }
        if (next) requeue(q, std::move(next));
        return std::unexpected(Error::fetch());
      }
      batch = std::move(next);
    }
    return Ref::borrow(Py_None);
  });
}

bool arm_tick(const std::shared_ptr<LoopQueue>& q);

// The tick itself: scheduled again while calls of the loop are in flight.
// An exception that must reach the program, raised by the loop's code as
// the tick is armed again, is raised here, for the loop to raise it; the
// tick is armed once more first, for a program that goes on.
PyObject* tick(PyObject* cap, PyObject*) {
  return py::guarded([&]() -> py::Result {
    auto* holder = static_cast<std::shared_ptr<LoopQueue>*>(PyCapsule_GetPointer(cap, kQueueCapsule));
    if (holder == nullptr) return std::unexpected(Error::fetch());
    std::shared_ptr<LoopQueue> q = *holder;
    q->tick_armed = false;
    if (q->unsettled > 0 && !arm_tick(q)) {
      Error first = Error::fetch();
      if (!arm_tick(q)) PyErr_Clear();  // the first one goes to the program
      return std::unexpected(std::move(first));
    }
    return Ref::borrow(Py_None);
  });
}

PyMethodDef g_done_def = {"_veltrane_future_done", &on_future_done, METH_O, nullptr};
PyMethodDef g_drain_def = {"_veltrane_deliver", &drain, METH_NOARGS, nullptr};
PyMethodDef g_tick_def = {"_veltrane_tick", &tick, METH_NOARGS, nullptr};

// While calls of a loop are in flight, the loop is woken every
// kTickEverySeconds, by a timer of its own, for nothing but to run: a
// Ctrl-C whose C handler ran on the loop's thread just after the loop last
// looked at the interpreter's signal flags and just before it went to sleep
// (a race of the interpreter's own: asyncio.run's SIGINT handler sets no
// wake-up descriptor) is then acted on at the next tick. Without it the
// loop could sleep until the calls' time-outs: their deadlines are the
// module's, and the loop has nothing of its own scheduled to wake it, as a
// program that awaits asyncio's own connections with time-outs would.
// Needs the lock, on the loop's thread. A timer that could not be
// scheduled (a closed loop, no memory) is gone without: calls go on
// without it. False, with the error set, only for an exception that is no
// error of the timer's (a KeyboardInterrupt raised by a signal handler
// while the loop's code ran), which must reach the program: the call that
// armed the timer raises it, and so does the tick, for the loop to raise
// it. Not noexcept:
// the loop's code may run on a daemon thread that the interpreter ends as
// it finalizes (pthread_exit, as that thread takes the lock back), and
// that unwinding must pass through here up to the interpreter.
bool arm_tick(const std::shared_ptr<LoopQueue>& q) {
  if (q->tick_armed) return true;
  auto* holder = new (std::nothrow) std::shared_ptr<LoopQueue>(q);
  if (holder == nullptr) return true;
  Ref cap = Ref::steal(PyCapsule_New(holder, kQueueCapsule, &destroy_queue_capsule));
  if (!cap) delete holder;
  Ref fn = cap ? Ref::steal(PyCFunction_New(&g_tick_def, cap.get())) : Ref();
  Ref r = fn ? Ref::steal(PyObject_CallMethodObjArgs(q->loop.get(), names().call_later, names().tick_every,
                                                     fn.get(), nullptr))
             : Ref();
  if (!r) return !keep_unless_error();
  q->tick_armed = true;
  return true;
}

// The drain of `q` as a Python callable. Needs the lock.
Ref drain_callable(const std::shared_ptr<LoopQueue>& q, bool for_reader = false) {
  auto* holder = new (std::nothrow) std::shared_ptr<LoopQueue>(q);
  if (holder == nullptr) {
    PyErr_NoMemory();
    return Ref();
  }
  Ref cap = Ref::steal(PyCapsule_New(holder, kQueueCapsule,
                                     for_reader ? &destroy_reader_capsule : &destroy_queue_capsule));
  if (!cap) {
    delete holder;
    return Ref();
  }
  return Ref::steal(PyCFunction_New(&g_drain_def, cap.get()));
}

// Has the loop watch an eventfd that wakes it to drain `q`. The loop keeps
// the reader, and with it the queue, until it is closed. False (with no
// error set) when the loop cannot watch a file descriptor.
bool watch_wake_fd(const std::shared_ptr<LoopQueue>& q) {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return false;
  Ref fd_obj = Ref::steal(PyLong_FromLong(fd));
  Ref fn = drain_callable(q, true);
  Ref r = fd_obj && fn ? Ref::steal(PyObject_CallMethodObjArgs(q->loop.get(), names().add_reader,
                                                               fd_obj.get(), fn.get(), nullptr))
                       : Ref();
  if (!r) {
    // An error leaves the loop woken through the lock instead; anything
    // else (a KeyboardInterrupt) is kept for queue_for to raise.
    (void)keep_unless_error();
    fn = Ref();  // before the descriptor goes
    ::close(fd);
    q->reader_gone.store(false, std::memory_order_relaxed);
    return false;
  }
  q->wake_fd = fd;
  return true;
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
  watch_wake_fd(q);
  if (PyErr_Occurred()) return std::unexpected(Error::fetch());
  m[loop] = q;
  return q;
}

// Asks the loop to drain `q` on its own thread; false when it could not be
// asked. Needs the lock.
bool schedule_drain(const std::shared_ptr<LoopQueue>& q) noexcept {
  Ref fn = drain_callable(q);
  Ref args = fn ? Ref::steal(PyTuple_Pack(1, fn.get())) : Ref();
  Ref r = args ? Ref::steal(PyObject_Call(q->call_soon_threadsafe.get(), args.get(),
                                          names().context_none))
               : Ref();
  if (r) return true;
  // A closed loop cannot take the drain: its futures stay pending.
  PyErr_PrintEx(0);
  return false;
}

struct FailureDelivery final : Delivery {
  explicit FailureDelivery(std::string m) : message(std::move(m)) {}
  py::Result make() override {
    return std::unexpected(
        Error::make(py::ExcKind::RuntimeError, "request task failed: " + message));
  }
  std::string message;
};

// A resource ran out inside the request (no descriptor for a timer's
// reactor, say): NetworkError, as the blocking twin raises.
struct ResourceDelivery final : Delivery {
  explicit ResourceDelivery(std::exception_ptr e) : error(std::move(e)) {}
  py::Result make() override {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& x) {
      return std::unexpected(py::resource_failure(x));
    } catch (...) {
    }
    return std::unexpected(Error::make(py::ExcKind::Panic, "an unknown internal error occurred"));
  }
  std::exception_ptr error;
};


}  // namespace

std::expected<Prepared, Error> prepare_call(boost::asio::any_io_executor ex) {
  Names& n = names();
  Ref loop = Ref::steal(PyObject_CallNoArgs(n.get_running_loop));
  if (!loop) return std::unexpected(Error::fetch());
  std::expected<std::shared_ptr<LoopQueue>, Error> queue = queue_for(loop.get());
  if (!queue) return std::unexpected(std::move(queue.error()));
  if (!arm_tick(*queue)) return std::unexpected(Error::fetch());
  // Such a loop is woken through the interpreter lock, which our threads
  // may no longer ask for: the answer could never reach it.
  if ((*queue)->wake_fd < 0 && exiting())
    return std::unexpected(Error::make(py::ExcKind::VeltraneError, kExitRefusal));
  Ref future = Ref::steal(PyObject_CallMethodObjArgs(loop.get(), n.create_future, nullptr));
  if (!future) return std::unexpected(Error::fetch());

  auto call = std::make_shared<Call>(std::move(ex));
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
  call->callback_itself = callback.get();
  call->done_callback = std::move(callback);
  bool alone;
  {
    std::lock_guard lock(call->queue->mutex);
    call->queue->running.emplace(call.get(), call);
    alone = call->queue->unsettled++ == 0;
  }
  return Prepared{std::move(call), std::move(future), alone};
}

void deliver(const std::shared_ptr<Call>& call, std::unique_ptr<Delivery> d) noexcept {
  if (call->delivered.exchange(true, std::memory_order_acq_rel)) return;
  std::shared_ptr<LoopQueue> q = call->queue;
  bool first;
  {
    std::lock_guard lock(q->mutex);
    q->running.erase(call.get());
    // A cancelled call, or one whose loop is closed, delivers nothing: the
    // future is released by the next thread that holds the lock, and the
    // value is freed here, without it.
    if (call->cancelled.load(std::memory_order_acquire) ||
        q->reader_gone.load(std::memory_order_acquire)) {
      call->future = Ref();
      call->done_callback = Ref();
      return;
    }
    first = q->first_queued == nullptr || std::exchange(q->drain_unasked, false);
    call->outcome = std::move(d);
    call->in_queue = true;
    if (q->last_queued != nullptr)
      q->last_queued->next_queued = call;
    else
      q->first_queued = call;
    q->last_queued = call.get();
  }
  // Only the delivery that finds the queue empty wakes the loop; the
  // others ride along with it.
  if (!first) return;
  if (q->wake_fd >= 0) {
    const std::uint64_t one = 1;
    while (::write(q->wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    return;
  }
  // A loop that cannot watch the eventfd is woken through the lock, which a
  // thread of ours may not ask for once the interpreter exits (such calls
  // are refused from then on; one already in flight stays pending).
  PythonEntry entry;
  if (!entry.allowed()) return;
  py::GilAcquire gil;
  if (!schedule_drain(q)) {
    std::lock_guard lock(q->mutex);
    q->drain_unasked = true;
  }
}

std::unique_ptr<Delivery> failure_delivery(std::exception_ptr e) noexcept {
  try {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      return nullptr;  // MemoryError
    } catch (const std::exception& x) {
      if (py::is_resource_failure(x)) return std::make_unique<ResourceDelivery>(e);
    } catch (...) {
    }
    return std::make_unique<FailureDelivery>(exception_message(e));
  } catch (...) {
    return nullptr;  // no memory to tell it: MemoryError
  }
}

}  // namespace veltrane::bindings::detail
