#include "bindings/runtime.hpp"

#include <atomic>
#include <thread>

#include "bindings/py/guard.hpp"

namespace veltrane::bindings {
namespace {

// More bridge threads measured slower: the requests spend their time in the
// transport thread, and two workers keep up with it.
constexpr std::size_t kBridgeThreads = 2;

// Guards building and stopping. Never held while taking the interpreter
// lock, and never held while joining (a stopping worker takes the lock to
// free its thread state).
std::mutex g_mutex;
std::atomic<core::Runtime*> g_bridge{nullptr};
std::atomic<core::Runtime*> g_shared{nullptr};
std::atomic<bool> g_stopped{false};
bool g_hook_registered = false;  // under the interpreter lock

[[noreturn]] void throw_stopped() {
  throw py::Panic("the asynchronous runtime has been shut down: the interpreter is exiting");
}

// Runtimes are never destroyed: their threads are joined by the exit hook,
// and what their queues still hold may own Python references that must not
// be released after the interpreter has gone.
core::Runtime* build(std::size_t threads) {
  try {
    return new core::Runtime(threads, core::Runtime::Hooks{
                                          [] { py::mark_worker_thread(); },
                                          [] { py::release_worker_thread_state(); },
                                      });
  } catch (const std::exception& e) {
    throw py::Panic(std::string("the asynchronous runtime could not be built: ") + e.what());
  }
}

core::Runtime& get_or_build(std::atomic<core::Runtime*>& cell, std::size_t threads) {
  if (g_stopped.load(std::memory_order_acquire)) throw_stopped();
  if (core::Runtime* rt = cell.load(std::memory_order_acquire)) return *rt;
  std::lock_guard lock(g_mutex);
  if (g_stopped.load(std::memory_order_acquire)) throw_stopped();
  if (core::Runtime* rt = cell.load(std::memory_order_acquire)) return *rt;
  core::Runtime* rt = build(threads);
  cell.store(rt, std::memory_order_release);
  return *rt;
}

PyObject* exit_hook(PyObject*, PyObject*) {
  return py::guarded([]() -> py::Result {
    core::Runtime* bridge = nullptr;
    core::Runtime* shared = nullptr;
    {
      py::GilRelease unlocked;
      {
        std::lock_guard lock(g_mutex);
        g_stopped.store(true, std::memory_order_release);
        bridge = g_bridge.load(std::memory_order_acquire);
        shared = g_shared.load(std::memory_order_acquire);
      }
      if (bridge != nullptr) bridge->stop_and_join();
      if (shared != nullptr) shared->stop_and_join();
      unlocked.reacquire();
    }
    return py::Ref::borrow(Py_None);
  });
}

PyMethodDef g_exit_hook_def = {"_veltrane_stop_runtimes", &exit_hook, METH_NOARGS, nullptr};

}  // namespace

void register_exit_hook() {
  if (g_hook_registered) return;
  py::Ref atexit = py::Ref::steal(PyImport_ImportModule("atexit"));
  py::Ref fn = py::Ref::steal(PyCFunction_New(&g_exit_hook_def, nullptr));
  py::Ref done;
  if (atexit && fn)
    done = py::Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
  if (!done) py::fatal("could not register the runtimes' exit hook");
  g_hook_registered = true;
}

core::Runtime& bridge_runtime() {
  register_exit_hook();
  return get_or_build(g_bridge, kBridgeThreads);
}

core::Runtime* try_shared_runtime(std::string& failure) noexcept {
  try {
    // Built already: no need to ask for the processor count, which reads a
    // system file on every call.
    if (!g_stopped.load(std::memory_order_acquire))
      if (core::Runtime* rt = g_shared.load(std::memory_order_acquire)) return rt;
    std::size_t n = std::thread::hardware_concurrency();
    return &get_or_build(g_shared, n == 0 ? 1 : n);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "the asynchronous runtime could not be built";
  }
  return nullptr;
}

core::Runtime* running_bridge_runtime() noexcept {
  if (g_stopped.load(std::memory_order_acquire)) return nullptr;
  return g_bridge.load(std::memory_order_acquire);
}

core::Runtime* running_shared_runtime() noexcept {
  if (g_stopped.load(std::memory_order_acquire)) return nullptr;
  return g_shared.load(std::memory_order_acquire);
}

void throw_runtime_within_runtime() {
  throw py::Panic(
      "Cannot start a runtime from within a runtime: a function attempted to block the current "
      "thread while the thread is being used to drive asynchronous tasks.");
}

std::string exception_message(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
}

void rethrow_as_panic(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const py::Panic&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& x) {
    throw py::Panic(x.what());
  } catch (...) {
    throw py::Panic("unknown error");
  }
}

}  // namespace veltrane::bindings
