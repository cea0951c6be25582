#include "bindings/py/ref.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "json/static_tls.hpp"

namespace veltrane::py {
namespace {

constinit VELTRANE_STATIC_TLS thread_local std::int64_t t_gil_count = 0;

// Room for this many queued releases is kept ahead: queueing one allocates
// nothing as a rule, which matters on a thread that memory ran short for.
constexpr std::size_t kRoom = 64;
// The storage of an applied batch is kept for a later one up to this size.
constexpr std::size_t kKeptAtMost = 4096;

// Makes room for one more at least, and for `ahead` in all; false when
// there is no memory for it.
bool make_room(std::vector<PyObject*>& v, std::size_t ahead) noexcept {
  if (v.capacity() > v.size() && v.capacity() >= ahead) return true;
  try {
    v.reserve(std::max({kRoom, v.size() + 1, v.capacity() * 2}));
    return true;
  } catch (...) {
    return false;
  }
}

struct Deferred {
  std::mutex mutex;
  std::vector<PyObject*> objects;
  // Empty storage that takes the next releases while a batch is applied.
  std::vector<PyObject*> spare;

  Deferred() noexcept {
    (void)make_room(objects, kRoom);
    (void)make_room(spare, kRoom);
  }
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
    // With the room used up and no memory for more, the reference is
    // leaked: an object never freed rather than a process ended.
    if (!make_room(d.objects, 1)) return;
    d.objects.push_back(o);
  }
  g_any_deferred.store(true, std::memory_order_release);
}

void apply_deferred_decrefs() noexcept {
  if (!g_any_deferred.load(std::memory_order_acquire)) return;
  Deferred& d = deferred();
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(d.mutex);
    batch.swap(d.objects);
    d.objects.swap(d.spare);
    g_any_deferred.store(false, std::memory_order_release);
  }
  // The mutex is free again: a release may run arbitrary Python code, which
  // may queue or apply releases itself.
  ++t_gil_count;
  for (PyObject* o : batch) Py_DECREF(o);
  --t_gil_count;
  batch.clear();
  // The room for the next releases, made here, by a thread that holds the
  // lock and can afford to find no memory for it.
  std::lock_guard lock(d.mutex);
  if (batch.capacity() > d.spare.capacity() && batch.capacity() <= kKeptAtMost) d.spare.swap(batch);
  (void)make_room(d.objects, kRoom);
}

void reset_deferred_after_fork() noexcept {
  Deferred* old = g_deferred.load(std::memory_order_acquire);
  auto* fresh = new (std::nothrow) Deferred;
  if (fresh == nullptr) return;
  // The queued references are the child's too (its memory is a copy).
  fresh->objects.swap(old->objects);
  fresh->spare.swap(old->spare);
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
