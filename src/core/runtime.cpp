#include "core/runtime.hpp"

#include "core/threads.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>
#include <system_error>

#include <pthread.h>
#include <sys/mman.h>

namespace veltrane::core {

namespace {
thread_local bool t_own_thread = false;

// Address space kept free beside a new thread's stack. A thread's first use
// of the thread-local storage of a library loaded at run time (this module,
// the C++ runtime's exception state) allocates it, and the thread library
// ends the process when that fails: a thread whose stack took the last of
// the address space would do so at once.
constexpr std::size_t kHeadroom = std::size_t{4} << 20;

// Whether a thread's stack, and `extra` beside it, would fit in the address
// space left. Mapped as the thread library maps a stack, never written.
bool stack_fits(std::size_t extra) noexcept {
  std::size_t size = 0, guard = 0;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    (void)pthread_attr_getstacksize(&attr, &size);
    (void)pthread_attr_getguardsize(&attr, &guard);
    pthread_attr_destroy(&attr);
  }
  if (size == 0) size = std::size_t{8} << 20;
  size += guard + extra;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) return false;
  ::munmap(p, size);
  return true;
}
}  // namespace

bool on_own_thread() noexcept { return t_own_thread; }

Runtime::Runtime(std::size_t threads, Hooks hooks) : Runtime(threads, std::move(hooks), Idle{}) {}

Runtime::Runtime(std::size_t threads, Hooks hooks, Idle idle)
    : io_(static_cast<int>(std::max<std::size_t>(threads, 1))),
      count_(std::max<std::size_t>(threads, 1)),
      hooks_(std::move(hooks)),
      idle_(idle) {
  work_.emplace(io_.get_executor());
  threads_.reserve(count_);
  if (const int err = start_missing(); err != 0 && thread_count() == 0) {
    // Nothing runs: nothing to join, and nothing was queued yet.
    work_.reset();
    if (err == ENOMEM) throw std::bad_alloc();
    throw std::system_error(err, std::generic_category(), "cannot start a thread");
  }
}

int Runtime::start_missing() noexcept {
  std::lock_guard lock(stop_mutex_);
  if (stopped_) return 0;
  while (threads_.size() < count_) {
    if (!stack_fits(kHeadroom)) return ENOMEM;
    try {
      threads_.emplace_back([this] { body(); });  // reserved: only the thread can fail
    } catch (const std::system_error& e) {
      // The system says EAGAIN both for a limit on threads and for a stack
      // it could not map.
      const int err = e.code().value() != 0 ? e.code().value() : EAGAIN;
      return err == EAGAIN && !stack_fits(0) ? ENOMEM : err;
    } catch (...) {
      return ENOMEM;  // its start-up state could not be allocated
    }
    running_.store(threads_.size(), std::memory_order_release);
  }
  return 0;
}

void Runtime::body() {
  // This thread's storage of the module and of the exception state, made
  // now, while the room kept for it is there (see kHeadroom).
  t_own_thread = true;
  (void)std::uncaught_exceptions();
  if (hooks_.on_thread_start) hooks_.on_thread_start();
  // A handler that throws is a broken invariant; keep the worker alive
  // rather than take the process down with it.
  for (;;) {
    try {
      serve();
      break;
    } catch (...) {
    }
  }
  if (hooks_.on_thread_stop) hooks_.on_thread_stop();
}

void Runtime::serve() {
  if (idle_.settle == nullptr || count_ != 1) {
    io_.run();
    return;
  }
  // What is ready runs first; the thread is idle only while it waits in
  // the reactor for the next thing.
  while (!io_.stopped()) {
    if (io_.poll() > 0) continue;
    const bool marked = idle_.settle(idle_.arg);
    io_.run_one();
    if (marked) idle_.wake(idle_.arg);
  }
}

Runtime::~Runtime() { stop_and_join(); }

boost::asio::any_io_executor Runtime::executor() { return io_.get_executor(); }

void Runtime::stop_and_join() {
  // Taken whole (no allocation, so nothing can fail half way and leave a
  // running thread to a destructor), and joined outside the lock.
  std::vector<std::thread> to_join;
  {
    std::lock_guard lock(stop_mutex_);
    if (!stopped_) {
      stopped_ = true;
      work_.reset();
      io_.stop();
      running_.store(0, std::memory_order_release);
    }
    to_join.swap(threads_);
  }
  const auto self = std::this_thread::get_id();
  for (auto& t : to_join) {
    if (!t.joinable()) continue;
    if (t.get_id() == self)
      t.detach();  // a worker cannot join itself; it leaves once its handler returns
    else
      t.join();
  }
}

}  // namespace veltrane::core
