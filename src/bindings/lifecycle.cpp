#include "bindings/lifecycle.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "bindings/py/guard.hpp"
#include "core/runtime.hpp"
#include "core/threads.hpp"
#include "core/transport.hpp"
#include "json/static_tls.hpp"

namespace veltrane::bindings {
namespace {

using py::Error;
using py::Ref;

std::atomic<bool> g_exiting{false};
std::atomic<int> g_entries{0};
bool g_installed = false;  // under the interpreter lock
// False when the C-level exit callback could not be registered (its table
// is full): the `atexit` hook then does all that callback does.
bool g_stop_at_c_exit = false;

// Waits, without the lock, for every thread of ours inside a PythonEntry to
// leave it (they need the lock that this thread gives up meanwhile).
void wait_for_entries() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (g_entries.load(std::memory_order_seq_cst) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// The end of finalization: no Python code runs any more, and the C
// library's exit handlers have not run yet. Our threads are joined first
// (a caller's thread may be waiting for one of them in a step of its own);
// then the callers' threads are stopped at their next step into libcurl or
// OpenSSL, so that the C library's exit handlers find none inside.
void on_c_exit() {
  core::stop_for_exit();
  core::close_caller_gate_for_exit();
}

// The first of the C library's exit handlers that matter: registered after
// OpenSSL's initialisation, so it runs before OpenSSL's own clean-up when
// another user of the library registered that, and before the destructors
// of every shared object loaded earlier. The steps above are done again
// (for an exit() that skipped the interpreter's finalization), each within
// its bound, and the exit then goes on as usual: every handler and
// destructor runs. Only the TLS library's clean-up, which frees what a
// thread still in a step uses, ends the process first, with the status
// noted here (core::init_tls_library); where the module initialised the
// library, that clean-up is never registered.
void at_c_library_exit(int status, void*) {
  core::begin_c_library_exit(status);
  on_c_exit();
}
bool g_c_library_exit_registered = false;  // under the interpreter lock

PyObject* on_exit(PyObject*, PyObject*) {
  return py::guarded([&]() -> py::Result {
    g_exiting.store(true, std::memory_order_seq_cst);
    {
      py::GilRelease unlocked;
      wait_for_entries();
      // Without the C-level callback, all it does is done here, earlier:
      // calls made after this (from exit handlers registered before the
      // import) are refused, and daemon threads stop at their next step.
      if (!g_stop_at_c_exit) on_c_exit();
      unlocked.reacquire();
    }
    return Ref::borrow(Py_None);
  });
}

PyObject* before_fork(PyObject*, PyObject*) {
  return py::guarded([&]() -> py::Result {
    {
      // A thread of ours may be waiting for the lock this thread holds.
      py::GilRelease unlocked;
      core::park_for_fork();
      unlocked.reacquire();
    }
    // With the lock held, so that no thread inside the gate holds it, and
    // none that holds it can come to wait there; the threads inside need
    // neither the lock nor our held threads to finish their step.
    core::close_caller_gate_for_fork();
    return Ref::borrow(Py_None);
  });
}

PyObject* after_fork_in_parent(PyObject*, PyObject*) {
  return py::guarded([&]() -> py::Result {
    core::open_caller_gate();
    core::resume_after_fork();
    return Ref::borrow(Py_None);
  });
}

PyObject* after_fork_in_child(PyObject*, PyObject*) {
  return py::guarded([&]() -> py::Result {
    core::restart_after_fork();
    core::open_caller_gate();
    py::reset_deferred_after_fork();
    g_entries.store(0, std::memory_order_seq_cst);
    return Ref::borrow(Py_None);
  });
}

PyMethodDef g_exit_def = {"_veltrane_at_exit", &on_exit, METH_NOARGS, nullptr};
PyMethodDef g_before_def = {"_veltrane_before_fork", &before_fork, METH_NOARGS, nullptr};
PyMethodDef g_parent_def = {"_veltrane_after_fork_in_parent", &after_fork_in_parent, METH_NOARGS, nullptr};
PyMethodDef g_child_def = {"_veltrane_after_fork_in_child", &after_fork_in_child, METH_NOARGS, nullptr};

Ref function(PyMethodDef* def) { return Ref::steal(PyCFunction_New(def, nullptr)); }

// ---- a thread's first entry -------------------------------------------------

// Whether this thread's interpreter state carries the hook below (or, on a
// thread of ours, needs none).
constinit VELTRANE_STATIC_TLS thread_local bool t_entered = false;

constexpr const char* kThreadEndKey = "veltrane.thread_end";

// A capsule in the thread's interpreter-state dictionary: destroyed as that
// state is cleared, with the lock held, which for a thread that ends comes
// before any thread-exit hook of the C library (OpenSSL's among them). A
// fork may be under way (the caller gate closed: other fork hooks run
// Python code, which lets other threads have the lock), but fork() itself
// waits for the lock: the thread must not wait at the gate, and need not.
// The state of another thread is cleared at the end of finalization and in
// a forked child: nothing then.
void on_thread_state_cleared(PyObject* capsule) {
  void* owner = PyCapsule_GetPointer(capsule, nullptr);
  if (owner == nullptr) {
    PyErr_Clear();
    return;
  }
  if (!pthread_equal(static_cast<pthread_t>(reinterpret_cast<std::uintptr_t>(owner)), pthread_self())) return;
  t_entered = false;
  core::end_caller_thread(/*fork_excluded=*/true);
}

// Sets MemoryError (or the interpreter's error) when it fails.
bool first_entry() noexcept {
  // The C++ runtime's thread-local storage, made now from memory this
  // thread could have: its first exception then needs none.
  if (!core::prepare_thread_storage()) {
    PyErr_NoMemory();
    return false;
  }
  if (!core::on_own_thread()) {
    PyObject* dict = PyThreadState_GetDict();  // borrowed; null when it could not be made
    if (dict == nullptr) {
      PyErr_NoMemory();
      return false;
    }
    Ref capsule = Ref::steal(PyCapsule_New(reinterpret_cast<void*>(static_cast<std::uintptr_t>(pthread_self())),
                                           nullptr, &on_thread_state_cleared));
    if (!capsule || PyDict_SetItemString(dict, kThreadEndKey, capsule.get()) != 0) return false;
  }
  t_entered = true;
  return true;
}

}  // namespace

}  // namespace veltrane::bindings

namespace veltrane::py {

bool enter_thread() noexcept { return bindings::t_entered || bindings::first_entry(); }

void enter_thread_quietly() noexcept {
  if (bindings::t_entered) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (!bindings::first_entry()) PyErr_Clear();
  PyErr_Restore(type, value, traceback);
}

}  // namespace veltrane::py

namespace veltrane::bindings {

std::expected<void, Error> install_process_hooks() {
  if (g_installed) return {};
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return std::unexpected(Error::fetch());
  Ref on_exit_fn = function(&g_exit_def);
  if (!on_exit_fn) return std::unexpected(Error::fetch());
  Ref r = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", on_exit_fn.get()));
  if (!r) return std::unexpected(Error::fetch());
  if (!g_stop_at_c_exit) g_stop_at_c_exit = Py_AtExit(&on_c_exit) == 0;
  // libcurl's and OpenSSL's process-wide state, the parsed roots among it,
  // made here on the importing thread, before any call can need it.
  core::ensure_curl_global_init();
  // After OpenSSL's initialisation: its clean-up at exit, when another user
  // of the library registered it, was registered before this.
  if (!g_c_library_exit_registered) {
    if (::on_exit(&at_c_library_exit, nullptr) != 0) {
      PyErr_NoMemory();  // its only failure: no room for another handler
      return std::unexpected(Error::fetch());
    }
    g_c_library_exit_registered = true;
  }

  Ref os = Ref::steal(PyImport_ImportModule("os"));
  if (!os) return std::unexpected(Error::fetch());
  Ref register_at_fork = Ref::steal(PyObject_GetAttrString(os.get(), "register_at_fork"));
  if (register_at_fork) {
    Ref before = function(&g_before_def);
    Ref parent = function(&g_parent_def);
    Ref child = function(&g_child_def);
    Ref kwargs = Ref::steal(PyDict_New());
    Ref args = Ref::steal(PyTuple_New(0));
    if (!before || !parent || !child || !kwargs || !args ||
        PyDict_SetItemString(kwargs.get(), "before", before.get()) != 0 ||
        PyDict_SetItemString(kwargs.get(), "after_in_parent", parent.get()) != 0 ||
        PyDict_SetItemString(kwargs.get(), "after_in_child", child.get()) != 0)
      return std::unexpected(Error::fetch());
    Ref done = Ref::steal(PyObject_Call(register_at_fork.get(), args.get(), kwargs.get()));
    if (!done) return std::unexpected(Error::fetch());
  } else {
    PyErr_Clear();  // a platform without fork
  }
  g_installed = true;
  return {};
}

bool exiting() noexcept { return g_exiting.load(std::memory_order_acquire); }

void check_not_exiting() {
  if (core::stopped_for_exit())
    throw py::Raised(Error::make(py::ExcKind::VeltraneError, kExitRefusal));
}

PythonEntry::PythonEntry() noexcept {
  g_entries.fetch_add(1, std::memory_order_seq_cst);
  allowed_ = !g_exiting.load(std::memory_order_seq_cst);
  if (!allowed_) g_entries.fetch_sub(1, std::memory_order_seq_cst);
}

PythonEntry::~PythonEntry() {
  if (allowed_) g_entries.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace veltrane::bindings
