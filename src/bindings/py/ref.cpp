#include "bindings/py/ref.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace veltrane::py {
namespace {

thread_local std::int64_t t_gil_count = 0;

// Runtime workers keep one thread state from their first use of the lock
// until they stop: making and freeing one per delivery would cost more than
// the delivery.
thread_local bool t_worker = false;
thread_local bool t_pinned = false;
thread_local PyGILState_STATE t_pin_state{};
thread_local PyThreadState* t_pin_tstate = nullptr;

struct Deferred {
  std::mutex mutex;
  std::vector<PyObject*> objects;
};
// Never destroyed: references may be queued by threads that outlive every
// static destructor's chance to run safely.
Deferred& deferred() {
  static Deferred* d = new Deferred;
  return *d;
}
std::atomic<bool> g_any_deferred{false};

}  // namespace

std::int64_t& gil_count() noexcept { return t_gil_count; }

void defer_decref(PyObject* o) noexcept {
  Deferred& d = deferred();
  {
    std::lock_guard lock(d.mutex);
    d.objects.push_back(o);
  }
  g_any_deferred.store(true, std::memory_order_release);
}

void apply_deferred_decrefs() noexcept {
  if (!g_any_deferred.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> batch;
  {
    Deferred& d = deferred();
    std::lock_guard lock(d.mutex);
    batch.swap(d.objects);
    g_any_deferred.store(false, std::memory_order_release);
  }
  // The mutex is free again: a release may run arbitrary Python code, which
  // may queue or apply releases itself.
  ++t_gil_count;
  for (PyObject* o : batch) Py_DECREF(o);
  --t_gil_count;
}

GilAcquire::GilAcquire() noexcept {
  if (t_gil_count > 0) {
    nested_ = true;
    ++t_gil_count;
    return;
  }
  if (t_worker && !t_pinned) {
    t_pin_state = PyGILState_Ensure();
    t_pin_tstate = PyEval_SaveThread();
    t_pinned = true;
  }
  state_ = PyGILState_Ensure();
  ++t_gil_count;
  apply_deferred_decrefs();
}

GilAcquire::~GilAcquire() {
  --t_gil_count;
  if (!nested_) PyGILState_Release(state_);
}

GilRelease::GilRelease() noexcept : saved_count_(t_gil_count) {
  t_gil_count = 0;
  state_ = PyEval_SaveThread();
}

void GilRelease::reacquire() {
  if (!released_) return;
  released_ = false;
  PyEval_RestoreThread(state_);
  t_gil_count = saved_count_;
  apply_deferred_decrefs();
}

GilRelease::~GilRelease() {
  if (!released_) return;
  released_ = false;
  PyEval_RestoreThread(state_);
  t_gil_count = saved_count_;
  apply_deferred_decrefs();
}

void mark_worker_thread() noexcept { t_worker = true; }
bool is_worker_thread() noexcept { return t_worker; }

void release_worker_thread_state() noexcept {
  if (!t_pinned) return;
  t_pinned = false;
  PyEval_RestoreThread(t_pin_tstate);
  PyGILState_Release(t_pin_state);
}

}  // namespace veltrane::py
