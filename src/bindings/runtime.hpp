// The two asynchronous runtimes of the module and the blocking wait.
//
// - The bridge runtime runs the requests of the awaitable methods (bridge.hpp):
//   two threads of our own, built on the first awaitable call.
// - The SharedRuntime of the blocking methods: one worker per logical
//   processor, built on the first blocking call. A blocking call drives its
//   request on its own thread, without the interpreter lock (run_blocking).
// Both are built once per process. Their workers keep one Python thread
// state each for their whole life. An exit hook (registered with `atexit`
// when the first runtime is built) stops and joins every worker before the
// interpreter finalizes: a worker that asked for the lock during finalization
// would take the process down.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bindings/py/error.hpp"
#include "core/runtime.hpp"

namespace veltrane::bindings {

// The bridge runtime, built on first use. Needs the lock (to register the
// exit hook). A failure to build it, or a call after the exit hook stopped
// it, is a Panic.
core::Runtime& bridge_runtime();

// The SharedRuntime, built on first use; concurrent first callers wait for
// the one build. Called without the lock; `register_exit_hook` must have run.
// Null with the reason in `failure` when it cannot be built or has been
// stopped; it never throws.
core::Runtime* try_shared_runtime(std::string& failure) noexcept;

// The bridge runtime if it has been built and is still running, else null.
// Builds nothing; any thread.
core::Runtime* running_bridge_runtime() noexcept;

// Registers the exit hook once. Needs the lock.
void register_exit_hook();

// The Panic for a blocking call made on a thread that drives one of our
// runtimes: it would wait for work that only it could do.
[[noreturn]] void throw_runtime_within_runtime();

// Turns what escaped a request coroutine into a Panic with its message.
[[noreturn]] void rethrow_as_panic(std::exception_ptr e);
std::string exception_message(std::exception_ptr e);

// The calling thread's own context, on which a blocking call drives its
// request, and whether the thread is driving one now.
boost::asio::io_context& calling_thread_context();
bool& driving_request() noexcept;

// Runs `op` to completion while this thread waits with the interpreter lock
// released; the lock is held again on return, also when this throws. An
// exception escaping `op` is rethrown as a Panic. Call it with the lock held.
// The wait cannot be cancelled or interrupted: the request's own time-out,
// retry limit and rate limits bound it.
//
// The SharedRuntime is built first (on the first blocking call), but the
// request itself is driven here, on the calling thread, between wake-ups:
// its completions come straight back to this thread instead of through a
// worker, two thread switches fewer per call, and the answer is decoded
// where it is used.
template <class T>
T run_blocking(boost::asio::awaitable<T> op) {
  if (py::is_worker_thread() || driving_request()) throw_runtime_within_runtime();
  register_exit_hook();
  std::optional<T> value;
  std::exception_ptr error;
  std::string failure;
  {
    py::GilRelease unlocked;
    // Nothing may throw while the lock is released: a failure is carried
    // out of the section and thrown once the lock is held again.
    if (try_shared_runtime(failure) != nullptr) {
      bool done = false;
      try {
        boost::asio::io_context& io = calling_thread_context();
        io.restart();
        auto work = boost::asio::make_work_guard(io);
        boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
          if (e)
            error = e;
          else
            value.emplace(std::move(v));
          done = true;
          work.reset();
        });
        driving_request() = true;
        // Until the request has ended: its frame refers to this one. A
        // handler that throws (a broken invariant) does not end the drive;
        // its exception becomes the outcome.
        std::exception_ptr escaped;
        while (!done) {
          try {
            io.run_one();
          } catch (...) {
            if (!escaped) escaped = std::current_exception();
          }
        }
        driving_request() = false;
        if (escaped) error = escaped;
      } catch (...) {
        // The context could not be made or the request not started.
        driving_request() = false;
        error = std::current_exception();
      }
    }
    unlocked.reacquire();
  }
  if (!failure.empty()) throw py::Panic(failure);
  if (error) rethrow_as_panic(error);
  return std::move(*value);
}

}  // namespace veltrane::bindings
