// The process around the module: interpreter exit and fork.
//
// - Exit. Python ends a thread that asks for the interpreter lock while the
//   interpreter finalizes (`pthread_exit`), and unwinding that thread through
//   C++ frames aborts the process. So a thread of ours asks for the lock only
//   inside a `PythonEntry` that `allowed()` says may go ahead. The `atexit`
//   hook (registered at import) closes that door and waits for every entry
//   already inside to leave: finalization begins after the last `atexit`
//   handler with no hook of Python's in between, so the door must be shut
//   before it. Our threads keep running after that hook: `atexit` handlers
//   registered before the import run later, and daemon threads keep calling
//   until finalization stops them, and their calls work as any other
//   (a blocking call waits on its own thread; an awaited one is delivered
//   through its loop's eventfd, which needs no lock on our threads). Only an
//   awaited call on a loop that cannot watch an eventfd would need the lock
//   to be delivered: made after the hook, it fails at the call. Our threads
//   are stopped and joined by a C-level exit callback (`Py_AtExit`), which
//   runs at the very end of finalization, after every Python-level step and
//   before the C library's own exit handlers, so nothing of ours runs while
//   the process tears down the C runtime. The same callback then closes the
//   caller gate (core/threads.hpp) for good: a blocking call that drives its
//   transfer on its own thread stops at its next step into libcurl or
//   OpenSSL, and one that ends after it does not go back to the interpreter
//   (which would end the thread, running its thread-local clean-up beside
//   the exit handlers). A daemon thread still in a blocking call then
//   waits, quietly, until the process ends. A thread still inside a step
//   when these bounded waits end is left to finish it beside the C
//   library's exit handlers and the shared objects' destructors, which all
//   run as usual: none of them frees what a step uses, but for OpenSSL's
//   own clean-up, registered only where another user of the library
//   initialised it first; the process then ends just before that clean-up,
//   with the exit's status (core/threads.hpp, init_tls_library). When the
//   table of C-level exit callbacks is already full at import (it has 32 places), the `atexit`
//   hook does both steps itself, in the same order: calls made after it
//   are then refused.
// - Fork. Before `os.fork()` our threads are held between two steps (none
//   holds a lock of ours), and then the caller gate is closed: the callers'
//   threads inside libcurl or OpenSSL finish their step, and the others wait
//   outside; the parent lets them all go again; the child forgets our
//   threads, and its first request starts its own threads and connections.
#pragma once

#include <expected>

#include "bindings/py/error.hpp"

namespace veltrane::bindings {

// Registers the exit and fork hooks, once per process. Needs the lock.
std::expected<void, py::Error> install_process_hooks();

// True once the `atexit` hook has run: no thread of ours may take the
// interpreter lock any more. Requests still run.
bool exiting() noexcept;

// The message of a request refused at exit.
inline constexpr const char* kExitRefusal = "cannot start a request: the interpreter is shutting down";

// Throws `py::Raised` (VeltraneError) once the threads that would run a
// request have been stopped for exit.
void check_not_exiting();

// A thread of ours that is about to take the interpreter lock.
class PythonEntry {
 public:
  PythonEntry() noexcept;
  ~PythonEntry();
  PythonEntry(const PythonEntry&) = delete;
  PythonEntry& operator=(const PythonEntry&) = delete;
  // False once exit has begun: the lock must not be asked for.
  bool allowed() const noexcept { return allowed_; }

 private:
  bool allowed_;
};

}  // namespace veltrane::bindings
