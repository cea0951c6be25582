// The entry guard: every function the interpreter calls into runs its body
// through `guarded`.
//
// It raises this thread's lock-nesting count, makes what the thread needs
// on its first entry (enter_thread), applies the reference releases that
// threads without the lock queued, runs the body, and turns the outcome
// into what the interpreter expects: a new reference, or null with the
// exception set. A `Raised` is raised as the error it carries; any other C++
// exception escaping the body (a `Panic`, or anything else thrown by a broken
// invariant) becomes PanicException; a failed allocation becomes MemoryError. Nothing escapes into the interpreter but
// the thread-exit unwinding that the interpreter itself starts when a thread
// asks for the lock while it finalizes: that one must pass through, so no
// entry function is noexcept.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <new>

#include "bindings/py/error.hpp"

namespace veltrane::py {

// Sets PanicException(message) as the pending exception. Never throws.
void raise_panic(const char* message) noexcept;

// A system call that failed for want of a resource on the way of a request
// (no descriptor for a reactor or a timer, no memory, no thread): an error of that
// request, not a broken invariant.
bool is_resource_failure(const std::exception& e) noexcept;
// NetworkError naming what ran out (MemoryError for memory). Needs the lock.
Error resource_failure(const std::exception& e);
// Sets that error for a resource failure, else PanicException(e.what()).
void raise_exception(const std::exception& e) noexcept;

class EntryScope {
 public:
  // The count is raised first: a reference that the thread's first entry
  // makes and drops is released at once, never queued.
  EntryScope() noexcept {
    ++gil_count();
    ready_ = enter_thread();
    if (ready_) apply_deferred_decrefs();
  }
  ~EntryScope() { --gil_count(); }
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;
  // False: the body must not run; MemoryError is set.
  bool ready() const noexcept { return ready_; }

 private:
  bool ready_ = false;
};

// The thread-exit unwinding carries no exception object: catching it by
// reference binds a null reference, which is what the unwinder hands every
// handler of it. The undefined-behaviour checker must not call that a fault.
#define VELTRANE_FORCED_UNWIND_CATCHER __attribute__((no_sanitize("null")))

// Runs `body`, a callable returning `Result`; returns a new reference or null
// with the exception set.
template <class F>
VELTRANE_FORCED_UNWIND_CATCHER PyObject* guarded(F&& body) {
  EntryScope scope;
  if (!scope.ready()) return nullptr;
  try {
    Result r = body();
    if (r) return r->release();
    return raise(std::move(r.error()));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (Raised& r) {
    return raise(std::move(r.error));
  } catch (const Panic& p) {
    raise_panic(p.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_exception(e);
  } catch (...) {
    raise_panic("an unknown internal error occurred");
  }
  return nullptr;
}

// The same for slots that report success as 0 and failure as -1; the body
// returns `std::expected<void, Error>`.
template <class F>
VELTRANE_FORCED_UNWIND_CATCHER int guarded_status(F&& body) {
  EntryScope scope;
  if (!scope.ready()) return -1;
  try {
    std::expected<void, Error> r = body();
    if (r) return 0;
    raise(std::move(r.error()));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (Raised& r) {
    raise(std::move(r.error));
  } catch (const Panic& p) {
    raise_panic(p.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_exception(e);
  } catch (...) {
    raise_panic("an unknown internal error occurred");
  }
  return -1;
}

}  // namespace veltrane::py
