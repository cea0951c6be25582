// The process's own threads, shared by every client.
//
// - A few exchange threads, each running one io_context of its own. A
//   transport is tied to one of them when it is made (round robin): its
//   transfers are driven there, and the request coroutines of its client are
//   started there too, so a request and its exchange share a thread and a
//   small answer is read where it arrived. However many clients a process
//   makes, the number of these threads stays fixed.
// - A pool of workers for steps that take long enough to stall the
//   exchanges if they ran there: reading a large answer, freeing a large
//   value.
// - Name lookups (lookup.hpp): a bounded pool of detached threads, each in
//   getaddrinfo, which nothing can cut short, started as lookups come and
//   ended once idle. They are not held across a fork (a forked child
//   starts a pool of its own and leaves its parent's alone) nor joined at
//   exit: what they touch is never freed (the pool's own state, room's
//   counter, the queue of the exchange thread that a lookup's answer goes
//   back to), and a call waits for a lookup no longer than its time-out.
//
// The exchange threads and the workers are started on first use. A thread
// that cannot be made then (no memory for its stack, a limit on threads)
// is started on a later use: the others serve meanwhile, and only when none
// runs does a use fail. A transfer, a timer or a wake-up may complete after
// every client is gone, and it may only ever complete on a context that
// outlives it: the contexts are never destroyed. Nothing on these threads
// touches the interpreter.
//
// Two moments end the exchange threads and the workers early:
// - Interpreter exit: `stop_for_exit` stops and joins them, at the very end
//   of finalization (after every Python-level exit step, so calls from exit
//   handlers and daemon threads still run), before the C library's exit
//   handlers; from then on nothing new runs (`stopped_for_exit`), and what
//   was queued is dropped: a caller still waiting for it waits until the
//   process ends. A thread still in a step at the bound is left to finish
//   it beside those handlers (only OpenSSL's own clean-up would free what it
//   uses: see init_tls_library).
// - `fork()`: only the forking thread exists in the child. `park_for_fork`
//   (in the parent, before) holds every thread of ours between two handlers,
//   so none holds a lock of ours across the fork; `resume_after_fork` lets
//   them go again in the parent; `restart_after_fork` (in the child) forgets
//   them: the next use starts fresh threads there, and it begins the
//   child's fork generation (fork_generation.hpp), which tells objects made
//   before the fork (a transport and its connections, a semaphore and its
//   permits) to start afresh too.
// Neither rests on one wake-up of a thread: while each waits for our
// threads (to end, to be held), it wakes them again every few milliseconds
// (Runtime::wake: the reactor's own wake-up, made whether or not one seems
// owed, and, for an exchange thread, a write to its mailbox's eventfd, a
// path of its own), and each wait is bounded.
//
// The callers' threads (blocking calls drive their own transfers) are not
// ours to hold or stop: they pass the caller gate (GatePass, below) instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace veltrane::core {

// The exchange thread for a new transport, in turn among those that run.
// When none runs and none can start: throws std::bad_alloc when memory ran
// out, else std::system_error naming the cause.
boost::asio::io_context::executor_type next_exchange_executor();

// Runs `f` on `ex`. From outside the process's exchange threads a task for
// one of them goes through a mailbox of its own (a queue and an eventfd its
// thread watches), not through the context's own queue: the context's lock
// is then never held by a thread of the caller's while the exchange thread
// wakes up to take it, which cost a context switch per call. Any other
// executor gets `post`.
void post_to_exchange(const boost::asio::any_io_executor& ex, std::move_only_function<void()> f);
// As post_to_exchange, but through the thread's mailbox from its own
// thread too: tasks queued this way from anywhere run in the order queued.
void queue_on_exchange(const boost::asio::any_io_executor& ex, std::move_only_function<void()> f);

// The workers (those of them that could start). Throws as
// next_exchange_executor when none can.
boost::asio::any_io_executor worker_executor();

// The workers if they have been started in this process, else nothing;
// starts nothing.
std::optional<boost::asio::any_io_executor> running_worker_executor() noexcept;

std::size_t exchange_thread_count() noexcept;

// True while the exchange thread that runs `ex` sleeps waiting for work, so
// that anything handed to it now would wake it. False for any other
// executor. A hint: the thread may wake the next moment.
bool exchange_idle(const boost::asio::any_io_executor& ex) noexcept;

// Starting a request where it is asked for. An awaited call whose exchange
// thread sleeps runs its first steps on the caller's thread (the quotas,
// building the request, handing it to the pool), so that the exchange
// thread wakes only when the answer comes. `start_here(inner, token)` is
// `inner` except while `StartingHere(token)` is alive on a thread: there,
// what is dispatched to it runs at once (what is posted still goes to
// `inner`). Every later step of the request runs on `inner` as usual.
boost::asio::any_io_executor start_here(boost::asio::any_io_executor inner, const void* token);

// The io_context whose queue a handler posted to `ex` goes to, when `ex`
// is an io_context's executor (or start_here's, around one); else null.
boost::asio::io_context* queue_of(const boost::asio::any_io_executor& ex) noexcept;
class StartingHere {
 public:
  explicit StartingHere(const void* token) noexcept;
  ~StartingHere();
  StartingHere(const StartingHere&) = delete;
  StartingHere& operator=(const StartingHere&) = delete;

 private:
  const void* outer_;
};
// True inside a StartingHere on this thread.
bool starting_here() noexcept;

// Memory set aside on this thread for Asio's handlers while a coroutine is
// started. A coroutine whose first step or completion cannot be queued for
// want of memory ends the process: Asio then destroys the handler that
// holds it, and that destructor queues the frame's destruction, which needs
// memory too. While one of these lives, the handlers queued from this thread
// take their memory from blocks allocated here beforehand. Not `ready()`
// when those blocks could not be allocated: memory is short, and the
// coroutine must not be started.
class HandlerReserve {
 public:
  HandlerReserve() noexcept;
  ~HandlerReserve();
  HandlerReserve(const HandlerReserve&) = delete;
  HandlerReserve& operator=(const HandlerReserve&) = delete;
  bool ready() const noexcept { return impl_ != nullptr; }

 private:
  struct Impl;
  Impl* impl_;
};

// True on any thread of ours (an exchange thread, a worker): such a thread
// must never wait for a request, which only it might be able to advance.
bool on_own_thread() noexcept;

// The context a thread that waits for a request runs meanwhile (a blocking
// call): the request's own steps run there, on the waiting thread, and only
// the transfer goes to an exchange thread. One per thread (and per fork
// generation); `CallerScope` marks the stretch in which the thread runs it.
// Throws std::bad_alloc when memory ran out (for the context, or for the
// thread's slot of the key that closes it as the thread ends).
boost::asio::io_context& caller_context();
bool on_caller_context() noexcept;
// After a call on this thread's context ran to its end: a context that
// made a reactor (it waited on a timer) is closed, with its descriptors.
void after_caller_call() noexcept;
class CallerScope {
 public:
  CallerScope() noexcept;
  ~CallerScope();
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;
};

// Ends what a thread not ours holds for calls: its call context, then, if
// it stepped into libcurl or OpenSSL (a call's steps, signing, closing a
// pool), its OpenSSL state, so that no fork catches OpenSSL's list of
// threads half changed by it: inside the caller gate (below), or, with
// `fork_excluded`, where the caller holds what a fork needs for as long as
// this runs (the interpreter lock: os.fork() calls fork() with it held),
// without ever waiting at the gate (the forking thread may need that lock
// back before it opens the gate again). It must come before OpenSSL's own
// thread-exit hook, which would do the same outside the gate: the bindings
// call it as a thread's interpreter state is cleared, with the interpreter
// lock held; it runs anyway, waiting at the gate, from a thread-specific
// key's destructor as the thread ends, which may come after OpenSSL's hook.
// Once the gate is closed for exit, OpenSSL's state is left to OpenSSL. The
// thread may make calls again afterwards. Nothing on our own threads.
void end_caller_thread(bool fork_excluded) noexcept;

void park_for_fork() noexcept;
void resume_after_fork() noexcept;
void restart_after_fork() noexcept;

// The caller gate. A blocking call drives libcurl and OpenSSL on its
// caller's thread (inside a CallerScope, with the interpreter lock
// released), which the fork handlers cannot hold still and the exit steps
// cannot stop. Every step such a thread takes into libcurl or OpenSSL (a
// step of its transfer, closing a pool, signing, and OpenSSL's clean-up of
// the thread's own state as the thread ends) passes this gate, so that:
// - before a fork, the gate is closed and the forking thread waits until no
//   thread is inside: no lock or lazily made state of libcurl or OpenSSL is
//   left half-held by a thread the child does not have. Steps that come
//   meanwhile wait outside, holding nothing, and go on once it opens again
//   (in the parent; in the child, no such thread exists);
// - at the very end of interpreter exit, it is closed for good: a thread
//   inside finishes its step, and any thread at its next step sleeps for as
//   long as the process lives, so that the C library's exit handlers run
//   with no caller inside, or with those still inside at the bound left to
//   finish their step (and the process ended before OpenSSL's clean-up:
//   see init_tls_library).
// Other threads do not pass it. Ours are held still (fork) or joined (exit)
// before it closes. A thread that holds the interpreter lock (an awaited
// call's first steps on its loop's thread) can be neither inside libcurl
// nor inside OpenSSL when the process forks, since the forking thread holds
// that lock then, nor be running at all once the interpreter has finalized;
// and it must never wait at the gate, since the forking thread may need the
// lock back meanwhile.
class GatePass {
 public:
  // On a caller's thread: waits while the gate is closed for a fork, and
  // sleeps for good once it is closed for exit. Elsewhere: nothing. A
  // thread already inside passes again freely.
  GatePass() noexcept;
  ~GatePass();
  GatePass(const GatePass&) = delete;
  GatePass& operator=(const GatePass&) = delete;

 private:
  bool passed_;
};

// Inside the gate, a wait that may be long (libcurl's poll for the answer):
// while it lasts, closing the gate calls `wake(arg)` (which must be safe from
// any thread and return at once) so that the thread leaves without waiting
// for its time-out. closing() tells whether the gate began to close before
// the wait was registered: the wait must then be skipped.
class GateWait {
 public:
  GateWait(void (*wake)(void*), void* arg) noexcept;
  ~GateWait();
  GateWait(const GateWait&) = delete;
  GateWait& operator=(const GateWait&) = delete;
  bool closing() const noexcept;

  void (*wake)(void*);
  void* arg;
  GateWait* prev = nullptr;
  GateWait* next = nullptr;
  bool listed = false;
};

// Closes the gate for a fork and waits, up to a bound, for every thread
// inside to leave; `open_caller_gate` opens it again in the parent and in the
// child. Call after our own threads are held still.
void close_caller_gate_for_fork() noexcept;
void open_caller_gate() noexcept;
// Closes the gate for good and waits, up to a bound well under a second, for
// every thread inside to leave. Idempotent.
void close_caller_gate_for_exit() noexcept;
// Once it is closed for exit: waits on, up to `bound`, for the threads still
// inside (but this one) to leave. For a clean-up at exit that would free
// what such a thread is using.
void wait_for_callers_inside(std::chrono::milliseconds bound) noexcept;
bool caller_gate_closed_for_exit() noexcept;
// Sleeps for as long as the process lives.
[[noreturn]] void park_for_good() noexcept;

// Initialises OpenSSL without its own clean-up at exit: called first, before
// anything else of the module (libcurl's global set-up among it) uses the
// library. A caller's thread may still be inside a step of a handshake when
// the process exits (the gate stops it only at its next step), and that
// clean-up would free what it is using. Where another user of the same
// library initialised it earlier (the interpreter's ssl module, when both
// use the system's library), the clean-up stays registered (before the
// module's exit handler, so it runs after it), and a hook of the module's
// runs as its first step: at exit, when a thread is still in a step
// (steps_left_at_exit), it ends the process there, with the exit's status
// (end_process_now), before anything is freed; otherwise the clean-up goes
// on. A clean-up called while the process runs first waits, far longer than
// the gate's own bound, for the callers' threads to leave their step. Only
// that clean-up frees what a step uses: the libraries' destructors run at
// exit (libcrypto's, libssl's and libcurl's: the compiler's own, which free
// nothing of theirs) and the module's static objects with destructors (the
// methods' doc texts, Asio's thread-specific key for its call stacks, after
// which a handler still running finds no call stack and allocates afresh)
// leave them alone. Idempotent.
void init_tls_library() noexcept;

// Called by the bindings' first C-level exit handler, with the status the
// process is to end with: from then on OpenSSL's clean-up at exit ends the
// process early when a step is left (init_tls_library).
void begin_c_library_exit(int status) noexcept;

// Ends the process at once with `status`, after writing out what C's
// standard output and error hold, each only if its lock is free at once
// (a thread may hold it for as long as the process lives); nothing else is
// flushed, and no exit handler runs.
[[noreturn]] void end_process_now(int status) noexcept;

// Stops and joins every thread of ours, waking them again until they have
// ended, up to a bound of a few seconds in all: a thread still there then
// (in a long step) is detached and left to the process's end, with all it
// may use (nothing of ours is freed). Idempotent. Call it without holding
// any lock that a handler might take. Needs no interpreter.
void stop_for_exit() noexcept;
bool stopped_for_exit() noexcept;

// After stop_for_exit and close_caller_gate_for_exit, each within its bound:
// whether a thread may still be inside a step into libcurl, OpenSSL or the
// module's own state, one of ours left at the bound or a caller's thread
// (but this one) still inside the gate. OpenSSL's own clean-up must not run
// then: the process is ended before it (init_tls_library).
bool steps_left_at_exit() noexcept;

}  // namespace veltrane::core
