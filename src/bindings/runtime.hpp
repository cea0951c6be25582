// The two asynchronous runtimes of the module and the blocking wait.
//
// - The bridge runtime runs the requests of the awaitable methods (bridge.hpp):
//   two threads of our own, built on the first awaitable call.
// - The SharedRuntime runs the requests of the blocking methods: one worker
//   per logical processor, built on the first blocking call, without the
//   interpreter lock.
// Both are built once per process. Their workers keep one Python thread
// state each for their whole life. An exit hook (registered with `atexit`
// when the first runtime is built) stops and joins every worker before the
// interpreter finalizes: a worker that asked for the lock during finalization
// would take the process down.
#pragma once

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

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

// Registers the exit hook once. Needs the lock.
void register_exit_hook();

// The Panic for a blocking call made on a thread that drives one of our
// runtimes: it would wait for work that only it could do.
[[noreturn]] void throw_runtime_within_runtime();

// Turns what escaped a request coroutine into a Panic with its message.
[[noreturn]] void rethrow_as_panic(std::exception_ptr e);
std::string exception_message(std::exception_ptr e);

// Runs `op` to completion on the SharedRuntime while this thread waits with
// the interpreter lock released; the lock is held again on return, also
// when this throws. An exception escaping `op` is rethrown as a Panic. Call
// it with the lock held. The wait cannot be cancelled or interrupted: the
// request's own time-out, retry limit and rate limits bound it.
template <class T>
T run_blocking(boost::asio::awaitable<T> op) {
  if (py::is_worker_thread()) throw_runtime_within_runtime();
  register_exit_hook();
  struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
  };
  auto w = std::make_shared<Waiter>();
  std::string failure;
  {
    py::GilRelease unlocked;
    // Nothing may throw while the lock is released: a failure is carried
    // out of the section and thrown once the lock is held again.
    if (core::Runtime* rt = try_shared_runtime(failure)) {
      boost::asio::co_spawn(rt->executor(), std::move(op), [w](std::exception_ptr e, T v) {
        std::lock_guard lock(w->mutex);
        if (e)
          w->error = e;
        else
          w->value.emplace(std::move(v));
        w->done = true;
        w->cv.notify_one();
      });
      std::unique_lock lock(w->mutex);
      w->cv.wait(lock, [&] { return w->done; });
    }
    unlocked.reacquire();
  }
  if (!failure.empty()) throw py::Panic(failure);
  if (w->error) rethrow_as_panic(w->error);
  return std::move(*w->value);
}

}  // namespace veltrane::bindings
