// The bridge between asyncio futures and requests running on the bridge
// runtime.
//
// `spawn_future(op, maker)`, called with the lock held, captures the running
// event loop (no loop: the RuntimeError of `asyncio.get_running_loop`, raised
// at the call), creates a future with `loop.create_future()`, registers a
// done-callback that cancels the request when the future is cancelled,
// spawns `op` on a strand of the bridge runtime and returns the future at
// once.
//
// When `op` ends (on a worker, without the lock) its error becomes a
// `py::Error` at once; the outcome is queued for the future's loop. The
// queue of one loop is drained on the loop's thread by one
// `call_soon_threadsafe(drain)`, scheduled only when the queue goes from
// empty to non-empty, so one lock acquisition completes many futures. The
// drain skips cancelled futures, runs `maker` on the success value (record
// objects are made only here) and calls `set_result` / `set_exception`.
// A closed loop cannot be scheduled on: the error is printed and its futures
// stay pending. An exception escaping `op` completes the future with
// RuntimeError("request task failed: <message>").
//
// Cancelling the future (or the task awaiting it) emits terminal
// cancellation on the request's strand: whatever it waits on is abandoned
// and nothing is delivered; nothing is scheduled on the loop either.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "bindings/error.hpp"
#include "bindings/py/error.hpp"
#include "bindings/runtime.hpp"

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

// One awaitable call: its strand, its cancel signal and the reference to
// the future that the delivery uses.
struct Call {
  explicit Call(boost::asio::any_io_executor ex) : strand(boost::asio::make_strand(ex)) {}
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::cancellation_signal signal;  // used on the strand only
  bool completed = false;                   // on the strand only
  // Set on the loop's thread when the future is cancelled: the outcome is
  // then dropped, and nothing is scheduled on the loop, which may be closed
  // by the time the request has unwound.
  std::atomic<bool> cancelled{false};
  std::shared_ptr<LoopQueue> queue;
  py::Ref future;  // moved into the delivery
};

struct Prepared {
  std::shared_ptr<Call> call;
  py::Ref future;  // the caller's reference
};

// Loop, future, done-callback, runtime. Needs the lock.
std::expected<Prepared, py::Error> prepare_call();
// Queues the outcome for the loop; any thread, without the lock.
void deliver(const std::shared_ptr<Call>& call, std::unique_ptr<Delivery> d);
// The outcome of a request that ended by an exception.
std::unique_ptr<Delivery> failure_delivery(std::exception_ptr e);

}  // namespace detail

// Starts `op` and returns the asyncio future that will receive
// `maker(value)` (a `py::Result(T)` callable run under the lock) or the
// error. `E` is any error type that `to_error` maps. Needs the lock.
template <class T, class E, class Maker>
py::Result spawn_future(boost::asio::awaitable<std::expected<T, E>> op, Maker maker) {
  std::expected<detail::Prepared, py::Error> prepared = detail::prepare_call();
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  std::shared_ptr<detail::Call> call = prepared->call;
  boost::asio::post(call->strand, [call, op = std::move(op), maker]() mutable {
    boost::asio::co_spawn(
        call->strand, std::move(op),
        boost::asio::bind_cancellation_slot(
            call->signal.slot(),
            [call, maker](std::exception_ptr e, std::expected<T, E> r) mutable {
              call->completed = true;
              std::unique_ptr<detail::Delivery> d;
              if (e) {
                d = detail::failure_delivery(e);
              } else {
                std::expected<T, py::Error> o =
                    r ? std::expected<T, py::Error>(std::move(*r))
                      : std::expected<T, py::Error>(std::unexpect, to_error(std::move(r.error())));
                d = std::make_unique<detail::ValueDelivery<T, Maker>>(std::move(o), maker);
              }
              detail::deliver(call, std::move(d));
            }));
  });
  return std::move(prepared->future);
}

}  // namespace veltrane::bindings
