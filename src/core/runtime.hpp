// A small pool of our own threads, each running one shared io_context.
//
// Our own threads (not asio::thread_pool): each makes its thread-local
// storage before it counts as started, and runs a hook of its owner's as it
// starts and as it stops (the process's threads mark themselves as its own
// there, threads.hpp).
//
// A thread that cannot be made (a thread limit, no address space left for
// its stack, no memory for its thread-local storage) is not fatal: the pool
// runs with those that started, and `start_missing` tries the others again
// later.
//
// Stopping a pool never rests on one wake-up: a worker asleep in the
// reactor (epoll_wait with no time-out) that missed the wake-up of a stop,
// or of work handed to it, would sleep for as long as nothing else happens
// on its descriptors. While the stop waits for its workers to end, it
// wakes them again every few milliseconds (`wake`), and the wait is
// bounded: a worker still there at the bound is detached and left as it
// is, with everything it may use (the pool is not freed meanwhile).
#pragma once

#include <pthread.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace veltrane::core {

class Runtime {
 public:
  struct Hooks {
    std::function<void()> on_thread_start;  // runs on each worker before it polls
    std::function<void()> on_thread_stop;   // runs on each worker after it stops polling
  };

  // For a runtime of one thread: before the thread waits for work,
  // `mark_idle` may mark it idle (and says whether it did); `wake` unmarks it once it
  // is back. So others can tell whether handing it work would wake it.
  struct Idle {
    bool (*mark_idle)(void*) noexcept = nullptr;
    void (*wake)(void*) noexcept = nullptr;
    void* arg = nullptr;
    // A wake-up of the thread's own, by another path than the reactor's
    // (a descriptor that it watches), that `wake()` uses too; may be null.
    // Safe from any thread.
    void (*rouse)(void*) noexcept = nullptr;
  };

  using Clock = std::chrono::steady_clock;
  // How often a stop, or a hold (threads.hpp, fork), that waits for the
  // workers wakes them again.
  static constexpr std::chrono::milliseconds kWakeEvery{5};

  // Starts up to `threads` workers (at least one is wanted), and runs with
  // as many as could start. When none could: throws std::bad_alloc when
  // memory ran out, else std::system_error ("cannot start a thread").
  explicit Runtime(std::size_t threads, Hooks hooks = {});
  Runtime(std::size_t threads, Hooks hooks, Idle idle);
  // stop_and_join() with no bound (the workers use what this frees).
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor();
  boost::asio::io_context& context() noexcept { return io_; }

  // Stops the io_context and joins every worker, waking them again every
  // kWakeEvery until they have ended, up to `deadline`: a worker still
  // there then is detached, and counted in the result (what it may still
  // use stays: the caller must not free this runtime then). Idempotent;
  // safe to call from any thread but a worker of this runtime (a worker
  // cannot join itself: from a worker it only stops the context, and
  // detaches itself). Work queued afterwards never runs.
  std::size_t stop_and_join(Clock::time_point deadline = Clock::time_point::max());

  // Wakes every worker asleep in the reactor or waiting for work, by every
  // path it has, whether or not one is owed: for a waiter that may have
  // missed one. Safe from any thread; allocates nothing.
  void wake() noexcept;

  // Starts the workers that could not be started so far (none once
  // stopped). Returns 0, or why a start failed: ENOMEM when memory ran out
  // (no address space for a stack and some room beside it, or no memory for
  // the thread's thread-local storage), else the system's error (EAGAIN: a
  // limit on threads).
  int start_missing() noexcept;

  // The workers running (started and not yet stopped), and how many are
  // wanted.
  std::size_t thread_count() const noexcept { return running_.load(std::memory_order_acquire); }
  std::size_t wanted_count() const noexcept { return count_; }

 private:
  void serve();
  void body();
  static void* thread_main(void* self) noexcept;

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<pthread_t> threads_;  // reserved for count_: never reallocated
  std::size_t count_;
  std::atomic<std::size_t> running_{0};
  Hooks hooks_;
  Idle idle_;
  std::mutex stop_mutex_;  // also guards threads_
  bool stopped_ = false;
  // The start in progress (one at a time, under stop_mutex_): the new
  // thread says whether it could make its thread-local storage.
  enum : int { kStarting, kReady, kRefused };
  std::mutex start_mutex_;
  std::condition_variable start_cv_;
  int start_state_ = kReady;
};

// Makes this thread's share of the C++ runtime's thread-local storage (its
// exception state), which glibc allocates with malloc on a thread's first
// use of it, ending the process when that fails. It is made from a block of
// the same size that this thread has just allocated and freed (kept in the
// thread's own cache of the allocator), so it needs no memory beyond what
// this thread could have. False, with nothing made, when even that block
// cannot be had. Idempotent; called as each of our threads starts, and by
// the bindings on each other thread's first step into the module.
bool prepare_thread_storage() noexcept;

// Held on the thread that starts one of ours, around the start only: the
// new thread is born with every signal blocked that a program may handle
// (all but the faults a thread raises on itself), and keeps that mask for
// life. Our threads run no Python code and take the interpreter lock only
// in one place, rarely: an exchange thread that delivers to a loop which
// cannot watch an eventfd schedules the loop's drain, and lets go of the
// references it held, under the lock (bindings/bridge.cpp); code Python
// runs there inherits this mask. So a signal that the kernel handed one of
// them (as it does while the starting thread blocks
// signals inside pthread_create) would set Python's flags where nothing
// makes the main thread look at them: an event loop asleep in epoll_wait
// would not see Ctrl-C until something else woke it. Blocked in all of our
// threads, such a signal waits for a thread that takes it, the main thread
// once it is past the start.
class SignalsHeldForStart {
 public:
  SignalsHeldForStart() noexcept;
  ~SignalsHeldForStart();
  SignalsHeldForStart(const SignalsHeldForStart&) = delete;
  SignalsHeldForStart& operator=(const SignalsHeldForStart&) = delete;

 private:
  sigset_t saved_;
  bool held_ = false;
};

}  // namespace veltrane::core
