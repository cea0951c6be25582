// The bridge between asyncio futures and requests running on the client's
// exchange thread.
//
// `spawn_future(ex, op, maker)`, called with the lock held, captures the
// running event loop (no loop: the RuntimeError of
// `asyncio.get_running_loop`, raised at the call), creates a future with
// `loop.create_future()`, registers a done-callback that cancels the request
// when the future is cancelled, starts `op` on `ex` (the exchange thread of
// the client's transport, so the request and its transfer share a thread)
// and returns the future at once. When that thread sleeps and the loop has
// no other call in flight, the request's first steps run here instead, up to handing its transfer to the pool
// (threads.hpp, start_here): the exchange thread then wakes only for the
// answer, and everything after it runs there as usual.
//
// When `op` ends (on that thread, without the lock) its error becomes a
// `py::Error` at once; the outcome is queued for the future's loop. Each
// loop watches an eventfd of ours (`loop.add_reader`), written only when its
// queue goes from empty to non-empty: the exchange thread wakes the loop
// without ever waiting for the interpreter lock, and one wake-up completes
// many futures. So an awaited call crosses two threads at most: to the
// exchange thread (unless it started here) and back. The drain, on the
// loop's thread, hands each future to the loop, to be completed by a
// callback of its own (`loop.call_soon`), as asyncio completes its own
// futures; that callback skips a cancelled future, runs `maker` on the
// success value (record objects are made only here) and calls `set_result`
// / `set_exception`. A loop that cannot watch a file descriptor is woken by
// `call_soon_threadsafe(drain)` instead, which takes the lock on the
// exchange thread; once the interpreter exits (lifecycle.hpp) our threads
// may no longer take it, so a call on such a loop is then refused with
// VeltraneError. Once a loop is closed nothing reaches it: its futures stay
// pending. An exception escaping `op` completes the future with
// RuntimeError("request task failed: <message>").
//
// The loop is also woken, while calls of its are in flight, once a second
// by a timer of its own (the tick, bridge.cpp's arm_tick), for nothing but
// to run: a Ctrl-C whose C handler ran just after the loop last looked at
// the interpreter's signal flags and just before it went to sleep is acted
// on at the next tick, not at the calls' time-outs.
//
// A KeyboardInterrupt or SystemExit (a signal's handler raises it wherever
// the interpreter next looks at its flags) raised in the loop's code that
// the module calls (the tick's re-arming, the drain's call_soon, the
// future's scheduling of its callbacks) leaves the loop as it would leave
// any callback of the loop: it reaches the program. The drain it stops
// leaves the futures not yet handed over queued, and the loop woken for
// them; a signal taken while a value was made is raised before the future
// is touched, and that completion queued again: the tasks awaiting them
// are still woken. One raised inside a future's own scheduling of its
// callbacks leaves that future done and its awaiting task unwoken, as it
// does asyncio's own futures. Only an `Exception` goes to the loop's
// exception handler.
//
// Cancelling the future (or the task awaiting it) emits terminal
// cancellation on the request's thread: whatever it waits on is abandoned
// and nothing is delivered; nothing is scheduled on the loop either.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <memory>
#include <new>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "bindings/error.hpp"
#include "bindings/lifecycle.hpp"
#include "bindings/py/error.hpp"
#include "bindings/runtime.hpp"
#include "core/threads.hpp"

namespace veltrane::bindings {
namespace detail {

// An outcome waiting to become a Python object on the loop's thread.
struct Delivery {
  virtual ~Delivery() = default;
  // Needs the lock: the value to set, or the exception to set.
  virtual py::Result make() = 0;
};

template <class T, class Maker>
struct ValueDelivery final : Delivery {
  ValueDelivery(std::expected<T, py::Error> o, Maker m) : outcome(std::move(o)), maker(m) {}
  py::Result make() override {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return maker(std::move(*outcome));
  }
  std::expected<T, py::Error> outcome;
  Maker maker;
};

struct LoopQueue;

// One awaitable call: the thread it runs on (one thread per executor, so
// the request's steps need no strand), its cancel signal and the reference
// to the future that the delivery uses.
//
// Its outcome reaches the loop with no allocation on the way: the call
// itself is the link of its loop's queue, and an outcome that could not be
// made for want of memory is queued as none at all, which the loop's thread
// raises as MemoryError (an exception the interpreter keeps made).
struct Call {
  explicit Call(boost::asio::any_io_executor e) : ex(std::move(e)) {}
  boost::asio::any_io_executor ex;
  boost::asio::cancellation_signal signal;  // used on `ex` only
  bool completed = false;                   // on `ex` only
  // Set on the loop's thread when the future is cancelled: the outcome is
  // then dropped, and nothing is scheduled on the loop, which may be closed
  // by the time the request has unwound.
  std::atomic<bool> cancelled{false};
  // Set by the first delivery: a call is delivered once, whichever of its
  // paths (its completion, a start that failed, a request dropped unfinished)
  // comes first.
  std::atomic<bool> delivered{false};
  std::shared_ptr<LoopQueue> queue;
  // The future and its done-callback, which is also the callback that the
  // loop runs to complete it. Held until the completion is handed to the
  // loop (its handle holds them then), or the call is dropped; released on
  // the loop's thread, or queued for it.
  py::Ref future;
  py::Ref done_callback;
  // That callback, borrowed: alive whenever it runs. Set once.
  PyObject* callback_itself = nullptr;
  // On the loop's thread: the outcome was taken from the queue and is the
  // loop's to set (`completed_on_loop` once set), the call no longer
  // counts among its loop's unsettled ones, and the call is linked in its
  // loop's queue (under the queue's mutex when it is linked by `deliver`).
  bool taken = false;
  bool completed_on_loop = false;
  bool settled = false;
  bool in_queue = false;
  // The value (or, `made_ok` false, the exception) already made for the
  // future when the completion was put off (see on_future_done).
  py::Ref made;
  bool made_ok = false;
  // While queued for the loop (under the queue's mutex): the outcome (none:
  // MemoryError) and the next call queued.
  std::unique_ptr<Delivery> outcome;
  std::shared_ptr<Call> next_queued;
};

struct Prepared {
  std::shared_ptr<Call> call;
  py::Ref future;  // the caller's reference
  bool alone = false;  // no other call of this loop is in flight or waits to be taken
};

// Loop, future, done-callback. Needs the lock.
std::expected<Prepared, py::Error> prepare_call(boost::asio::any_io_executor ex);
// Queues the outcome for the loop (a null one: MemoryError), unless the
// call was delivered already; any thread, with or without the lock.
// Allocates nothing.
void deliver(const std::shared_ptr<Call>& call, std::unique_ptr<Delivery> d) noexcept;
// The outcome of a request that ended by an exception; null when there is
// no memory to make it (MemoryError).
std::unique_ptr<Delivery> failure_delivery(std::exception_ptr e) noexcept;

// Held by a call's completion handler: should the handler be destroyed
// without having run (a step of the request that could not be queued for
// want of memory drops the coroutine, and its handler with it), the call
// is delivered as MemoryError all the same, so that its future never
// stays pending.
class CompletionGuard {
 public:
  explicit CompletionGuard(std::shared_ptr<Call> c) noexcept : call_(std::move(c)) {}
  CompletionGuard(CompletionGuard&& o) noexcept = default;
  CompletionGuard& operator=(CompletionGuard&&) = delete;
  ~CompletionGuard() {
    if (call_) {
      call_->completed = true;
      deliver(call_, nullptr);
    }
  }
  // The handler runs: the call is its to deliver.
  std::shared_ptr<Call> release() noexcept { return std::move(call_); }

 private:
  std::shared_ptr<Call> call_;
};

}  // namespace detail

// Starts `op` on `ex` and returns the asyncio future that will receive
// `maker(value)` (a `py::Result(T)` callable run under the lock) or the
// error. `E` is any error type that `to_error` maps. `ex` must run its
// handlers on one thread. Needs the lock.
template <class T, class E, class Maker>
py::Result spawn_future(boost::asio::any_io_executor ex,
                        boost::asio::awaitable<std::expected<T, E>> op, Maker maker) {
  check_not_exiting();
  std::expected<detail::Prepared, py::Error> prepared = detail::prepare_call(std::move(ex));
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  std::shared_ptr<detail::Call> call = prepared->call;
  auto start = [call, maker](boost::asio::any_io_executor ex,
                             boost::asio::awaitable<std::expected<T, E>> request) {
    // A coroutine that Asio cannot queue ends the process; without this
    // memory set aside it is not started, and the call is MemoryError.
    core::HandlerReserve reserve;
    if (!reserve.ready()) throw std::bad_alloc();
    boost::asio::co_spawn(
        std::move(ex), std::move(request),
        boost::asio::bind_cancellation_slot(
            call->signal.slot(),
            [guard = detail::CompletionGuard(call), maker](std::exception_ptr e,
                                                           std::expected<T, E> r) mutable {
              std::shared_ptr<detail::Call> c = guard.release();
              c->completed = true;
              // No memory for the outcome (its error's text, its holder):
              // MemoryError, which needs none.
              std::unique_ptr<detail::Delivery> d;
              if (e) {
                d = detail::failure_delivery(e);
              } else {
                try {
                  std::expected<T, py::Error> o =
                      r ? std::expected<T, py::Error>(std::move(*r))
                        : std::expected<T, py::Error>(std::unexpect, to_error(std::move(r.error())));
                  d = std::make_unique<detail::ValueDelivery<T, Maker>>(std::move(o), maker);
                } catch (...) {
                }
              }
              detail::deliver(c, std::move(d));
            }));
  };
  if (prepared->alone && core::exchange_idle(call->ex)) {
    // One call at a time, and the exchange thread sleeps: the request's
    // first steps run here, up to handing the transfer to the pool, and it
    // wakes for the answer only. With other calls of this loop in flight
    // it is woken for their answers anyway, and the loop thread is better
    // left to the callers.
    core::StartingHere here(call.get());
    try {
      start(core::start_here(call->ex, call.get()), std::move(op));
    } catch (...) {
      detail::deliver(call, detail::failure_delivery(std::current_exception()));
    }
  } else {
    try {
      // Guarded too: a task dropped unrun still ends its call.
      core::post_to_exchange(call->ex, [guard = detail::CompletionGuard(call), start, op = std::move(op)]() mutable {
        std::shared_ptr<detail::Call> c = guard.release();
        try {
          start(c->ex, std::move(op));
        } catch (...) {
          detail::deliver(c, detail::failure_delivery(std::current_exception()));
        }
      });
    } catch (...) {
      // Not handed over (no memory to queue it): the future is returned all
      // the same, and completes with the failure.
      detail::deliver(call, detail::failure_delivery(std::current_exception()));
    }
  }
  return std::move(prepared->future);
}

}  // namespace veltrane::bindings
