// The blocking wait of the blocking methods, and what escapes a request.
//
// Requests run on the exchange threads of the core (core/threads.hpp), which
// live as long as the process and never touch the interpreter; a blocking
// call waits for its request without the interpreter lock (run_blocking).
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

// Runs `op` on `ex` (the exchange thread of the request's client) to
// completion while this thread waits with the interpreter lock released;
// the lock is held again on return, also when this throws. An exception
// escaping `op` is rethrown as a Panic. Call it with the lock held. The wait
// cannot be cancelled or interrupted: the request's own time-out, retry
// limit and rate limits bound it.
//
// Nothing of the calling thread is handed to the request: the operations a
// request starts (a transfer, a permit, a timer) can finish or be abandoned
// after the call has returned and after the calling thread has ended, and
// they only ever complete on the exchange thread's context, which outlives
// them. The caller sleeps on a completion that the request and the caller
// share, so a wake-up that comes before the caller sleeps is not lost.
template <class T>
T run_blocking(boost::asio::any_io_executor ex, boost::asio::awaitable<T> op) {
  if (core::on_own_thread()) throw_runtime_within_runtime();
  check_not_exiting();
  struct Completion {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
  };
  auto completion = std::make_shared<Completion>();
  std::exception_ptr error;
  {
    py::GilRelease unlocked;
    // Nothing may throw while the lock is released: a failure is carried
    // out of the section and thrown once the lock is held again.
    bool started = false;
    try {
      boost::asio::co_spawn(std::move(ex), std::move(op),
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
    unlocked.reacquire();
  }
  if (error) rethrow_as_panic(error);
  return std::move(*completion->value);
}

}  // namespace veltrane::bindings
