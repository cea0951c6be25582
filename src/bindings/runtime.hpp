// The blocking wait of the blocking methods, and what escapes a request.
//
// Requests run on the exchange threads of the core (core/threads.hpp), which
// live until the interpreter has finalized and never touch it; a blocking
// call waits for its request without the interpreter lock (run_blocking).
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "bindings/py/error.hpp"
#include <boost/asio/any_io_executor.hpp>

#include "bindings/lifecycle.hpp"
#include "core/threads.hpp"

namespace veltrane::bindings {

// The Panic for a blocking call made on one of our own threads: it would
// wait for work that only it could do.
[[noreturn]] void throw_runtime_within_runtime();

// Turns what escaped a request coroutine into a Panic with its message.
[[noreturn]] void rethrow_as_panic(std::exception_ptr e);
std::string exception_message(std::exception_ptr e);

// Runs `op` to completion on the calling thread while it waits with the
// interpreter lock released; the lock is held again on return, also when
// this throws. An exception escaping `op` is rethrown as a Panic. Call it
// with the lock held. The wait cannot be cancelled or interrupted: the
// request's own time-out, retry limit and rate limits bound it.
//
// The request's steps (permits, quotas, retries, reading the answer) run on
// this thread's own context (core::caller_context), and only the transfer
// goes to the exchange thread of the client (`ex` names it; the transport
// finds it itself): one wake-up there and one back, and the answer is read
// and later freed on the thread that uses it. The context is run until no
// operation it started is left, so nothing can complete into it after the
// call has returned, even after the thread has ended.
//
// A daemon thread whose wait ends after the interpreter began to finalize is
// ended by Python as it takes the lock back: that unwinding starts in
// `reacquire`, outside the `catch (...)` below, and passes through no
// noexcept frame up to the interpreter. Once our threads are stopped for
// exit (lifecycle.hpp), a call is refused with VeltraneError.
template <class T>
T run_blocking(boost::asio::any_io_executor ex, boost::asio::awaitable<T> op) {
  (void)ex;
  if (core::on_own_thread() || core::on_caller_context()) throw_runtime_within_runtime();
  check_not_exiting();
  std::optional<T> value;
  std::exception_ptr error;
  {
    py::GilRelease unlocked;
    // Nothing may throw while the lock is released: a failure is carried
    // out of the section and thrown once the lock is held again.
    try {
      boost::asio::io_context& io = core::caller_context();
      io.restart();
      {
        // A coroutine that Asio cannot queue ends the process; without
        // this memory set aside it is not started (MemoryError).
        core::HandlerReserve reserve;
        if (!reserve.ready()) throw std::bad_alloc();
        boost::asio::co_spawn(io, std::move(op), [&value, &error](std::exception_ptr e, T v) {
          if (e)
            error = e;
          else
            value.emplace(std::move(v));
        });
      }
      {
        core::CallerScope scope;
        io.run();
      }
      core::after_caller_call();
    } catch (...) {
      error = std::current_exception();
    }
    // Past the very end of exit, Python would end this thread as it asks for
    // the lock, and its thread-local clean-up (OpenSSL's among it) would run
    // beside the C library's exit handlers: it sleeps instead, as a call
    // stopped at the caller gate does, until the process ends.
    if (core::caller_gate_closed_for_exit()) core::park_for_good();
    unlocked.reacquire();
  }
  if (error) rethrow_as_panic(error);
  if (!value) throw py::Panic("a request ended without an outcome");
  return std::move(*value);
}

}  // namespace veltrane::bindings
