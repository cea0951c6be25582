#include "bindings/py/ref.hpp"

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "json/static_tls.hpp"

namespace veltrane::py {
namespace {

constinit VELTRANE_STATIC_TLS thread_local std::int64_t t_gil_count = 0;

struct Deferred {
  std::mutex mutex;
  std::vector<PyObject*> objects;
};
// Never destroyed: references may be queued by threads that outlive every
// static destructor's chance to run safely. Replaced in a forked child,
// where a thread that held its mutex at the fork no longer exists.
std::atomic<Deferred*> g_deferred{new Deferred};
Deferred& deferred() { return *g_deferred.load(std::memory_order_acquire); }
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

void reset_deferred_after_fork() noexcept {
  Deferred* old = g_deferred.load(std::memory_order_acquire);
  auto* fresh = new (std::nothrow) Deferred;
  if (fresh == nullptr) return;
  // The queued references are the child's too (its memory is a copy).
  fresh->objects.swap(old->objects);
  g_deferred.store(fresh, std::memory_order_release);
}

GilAcquire::GilAcquire() noexcept {
  if (t_gil_count > 0) {
    nested_ = true;
    ++t_gil_count;
    return;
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

}  // namespace veltrane::py
