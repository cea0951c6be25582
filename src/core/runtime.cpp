#include "core/runtime.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <new>
#include <system_error>

#include <link.h>
#include <pthread.h>
#include <sys/mman.h>

#include "json/static_tls.hpp"

namespace veltrane::core {

namespace {
constinit VELTRANE_STATIC_TLS thread_local bool t_storage_ready = false;

// Address space kept free beside a new thread's stack, for what the thread
// allocates as it starts (its share of the C++ runtime's thread-local
// storage, its first blocks from the heap): a thread whose stack took the
// last of the address space could not even do that.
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

// The size of the block that glibc allocates for the C++ runtime's
// thread-local storage on a thread's first use of it (the library's TLS
// segment, as glibc asks malloc for it), or 0 when that library has none.
std::size_t cxx_runtime_tls_bytes() noexcept {
  struct Find {
    std::uintptr_t addr;
    std::size_t bytes = 0;
  } find{reinterpret_cast<std::uintptr_t>(&abi::__cxa_get_globals)};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* arg) -> int {
        auto& f = *static_cast<Find*>(arg);
        bool holds = false;
        const ElfW(Phdr)* tls = nullptr;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          if (ph.p_type == PT_LOAD && f.addr >= start && f.addr - start < ph.p_memsz) holds = true;
          if (ph.p_type == PT_TLS) tls = &ph;
        }
        if (!holds) return 0;
        if (tls != nullptr && tls->p_memsz != 0)
          f.bytes = tls->p_align <= alignof(std::max_align_t) ? tls->p_memsz : tls->p_memsz + tls->p_align;
        return 1;
      },
      &find);
  return find.bytes;
}
}  // namespace

bool prepare_thread_storage() noexcept {
  if (t_storage_ready) return true;
  static const std::size_t bytes = cxx_runtime_tls_bytes();
  if (bytes != 0) {
    // A block of that size, freed on this thread, stays in this thread's
    // own cache of the allocator: the allocation of the runtime's block
    // just after takes it, and cannot fail.
    void* p = std::malloc(bytes);
    if (p == nullptr) return false;
    asm volatile("" : : "r"(p) : "memory");  // kept: the pair must not be optimised away
    std::free(p);
  }
  // The exception state: the runtime's block is made here. (Its address is
  // used, so that the call, declared without side effects, is made.)
  void* globals = abi::__cxa_get_globals();
  asm volatile("" : : "r"(globals) : "memory");
  t_storage_ready = true;
  return true;
}

SignalsHeldForStart::SignalsHeldForStart() noexcept {
  sigset_t all;
  sigfillset(&all);
  // A fault is raised on the thread that made it and cannot wait; left as
  // they are, so that a crash on our threads reports as it would elsewhere.
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&all, fault);
  held_ = pthread_sigmask(SIG_BLOCK, &all, &saved_) == 0;
}

SignalsHeldForStart::~SignalsHeldForStart() {
  if (held_) (void)pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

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
    {
      std::lock_guard report(start_mutex_);
      start_state_ = kStarting;
    }
    try {
      SignalsHeldForStart held;
      threads_.emplace_back([this] { body(); });  // reserved: only the thread can fail
    } catch (const std::system_error& e) {
      // The system says EAGAIN both for a limit on threads and for a stack
      // it could not map.
      const int err = e.code().value() != 0 ? e.code().value() : EAGAIN;
      return err == EAGAIN && !stack_fits(0) ? ENOMEM : err;
    } catch (...) {
      return ENOMEM;  // its start-up state could not be allocated
    }
    // Counted once it has made its thread-local storage; one that could
    // not has ended at once, having run nothing.
    bool ready;
    {
      std::unique_lock report(start_mutex_);
      start_cv_.wait(report, [&] { return start_state_ != kStarting; });
      ready = start_state_ == kReady;
    }
    if (!ready) {
      threads_.back().join();
      threads_.pop_back();
      return ENOMEM;
    }
    running_.store(threads_.size(), std::memory_order_release);
  }
  return 0;
}

void Runtime::body() {
  // This thread's thread-local storage, made before it counts as started
  // and while the room kept beside its stack is there (see kHeadroom): the
  // module's own is in the static block made with the thread; the C++
  // runtime's is allocated by glibc on first use, which ends the process if
  // it fails, so it is made here from a block this thread could allocate.
  const bool ready = prepare_thread_storage();
  {
    std::lock_guard report(start_mutex_);
    start_state_ = ready ? kReady : kRefused;
  }
  start_cv_.notify_all();
  if (!ready) return;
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
  if (idle_.mark_idle == nullptr || count_ != 1) {
    io_.run();
    return;
  }
  // What is ready runs first; the thread is idle only while it waits in
  // the reactor for the next thing.
  while (!io_.stopped()) {
    if (io_.poll() > 0) continue;
    const bool marked = idle_.mark_idle(idle_.arg);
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
