// The process around the module: interpreter exit and fork.
//
// - Exit. Python ends a thread that asks for the interpreter lock while the
//   interpreter finalizes (`pthread_exit`), and unwinding that thread through
//   C++ frames aborts the process. So a thread of ours asks for the lock only
//   inside a `PythonEntry` that `allowed()` says may go ahead; an `atexit`
//   hook (registered at import) closes that door, waits for every entry
//   already inside to leave, then stops and joins our threads. Requests
//   started after that fail at once instead of waiting on stopped threads.
// - Fork. Before `os.fork()` our threads are held between two steps (none
//   holds a lock of ours); the parent lets them go again; the child forgets
//   them, and its first request starts its own threads and connections.
#pragma once

#include <expected>

#include "bindings/py/error.hpp"

namespace veltrane::bindings {

// Registers the exit and fork hooks, once per process. Needs the lock.
std::expected<void, py::Error> install_process_hooks();

// True once the exit hook has run: no request may start.
bool exiting() noexcept;

// Throws a Panic when the exit hook has run (the threads that would run the
// request are gone).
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
