// The two asynchronous runtimes of the module and the blocking wait.
//
// - The bridge runtime runs the requests of the awaitable methods (bridge.hpp):
//   two threads of our own, built on the first awaitable call.
// - The SharedRuntime of the blocking methods: one worker per logical
//   processor, built on the first blocking call. A blocking call drives its
//   request on one of them while the calling thread waits without the
//   interpreter lock (run_blocking).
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

// The bridge runtime if it has been built and is still running, else null.
// Builds nothing; any thread.
core::Runtime* running_bridge_runtime() noexcept;
// The same for the SharedRuntime.
core::Runtime* running_shared_runtime() noexcept;

// Registers the exit hook once. Needs the lock.
void register_exit_hook();

// The Panic for a blocking call made on a thread that drives one of our
// runtimes: it would wait for work that only it could do.
[[noreturn]] void throw_runtime_within_runtime();

// Turns what escaped a request coroutine into a Panic with its message.
[[noreturn]] void rethrow_as_panic(std::exception_ptr e);
std::string exception_message(std::exception_ptr e);

// Runs `op` to completion while this thread waits with the interpreter lock
// released; the lock is held again on return, also when this throws. An
// exception escaping `op` is rethrown as a Panic. Call it with the lock held.
// The wait cannot be cancelled or interrupted: the request's own time-out,
// retry limit and rate limits bound it.
//
// The request runs on the SharedRuntime, whose context lives as long as the
// process, and the caller sleeps on a completion of its own. Nothing of the
// calling thread is handed to the request: the operations a request starts
// (a transfer, a permit, a timer) can finish or be abandoned after the call
// has returned and after the calling thread has ended, and they may only
// ever complete on a context that outlives them. The completion is shared
// by the request and the caller, so a wake-up that comes before the caller
// sleeps is not lost.
template <class T>
T run_blocking(boost::asio::awaitable<T> op) {
  if (py::is_worker_thread()) throw_runtime_within_runtime();
  register_exit_hook();
  struct Completion {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
  };
  auto completion = std::make_shared<Completion>();
  std::exception_ptr error;
  std::string failure;
  {
    py::GilRelease unlocked;
    // Nothing may throw while the lock is released: a failure is carried
    // out of the section and thrown once the lock is held again.
    if (core::Runtime* runtime = try_shared_runtime(failure); runtime != nullptr) {
      bool started = false;
      try {
        boost::asio::co_spawn(runtime->executor(), std::move(op),
                              [completion](std::exception_ptr e, T v) {
                                std::lock_guard lock(completion->mutex);
                                if (e)
                                  completion->error = e;
                                else
                                  completion->value.emplace(std::move(v));
                                completion->done = true;
                                completion->cv.notify_one();
                              });
        started = true;
      } catch (...) {
        error = std::current_exception();
      }
      if (started) {
        std::unique_lock lock(completion->mutex);
        completion->cv.wait(lock, [&] { return completion->done; });
        error = completion->error;
      }
    }
    unlocked.reacquire();
  }
  if (!failure.empty()) throw py::Panic(failure);
  if (error) rethrow_as_panic(error);
  return std::move(*completion->value);
}

}  // namespace veltrane::bindings
