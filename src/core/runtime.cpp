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
#include <time.h>

#include <boost/asio/detail/reactor.hpp>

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

namespace {
// Joins `t`, waking it (`wake`) every Runtime::kWakeEvery meanwhile, until
// `deadline`; then detaches it. True when it was joined.
template <class Wake>
bool join_until(pthread_t t, Runtime::Clock::time_point deadline, Wake wake) noexcept {
  for (;;) {
    // The step's end on the clock the join takes; the bound itself is kept
    // on the steady clock, so a change of the wall clock moves a step only.
    timespec step{};
    ::clock_gettime(CLOCK_REALTIME, &step);
    step.tv_nsec += std::chrono::duration_cast<std::chrono::nanoseconds>(Runtime::kWakeEvery).count();
    if (step.tv_nsec >= 1'000'000'000) {
      step.tv_nsec -= 1'000'000'000;
      ++step.tv_sec;
    }
    const int rc = ::pthread_timedjoin_np(t, nullptr, &step);
    if (rc == 0) return true;
    if (rc != ETIMEDOUT) return false;  // not joinable: nothing to wait for
    if (Runtime::Clock::now() >= deadline) {
      (void)::pthread_detach(t);
      return false;
    }
    wake();
  }
}
}  // namespace

int Runtime::start_missing() noexcept {
  std::lock_guard lock(stop_mutex_);
  if (stopped_) return 0;
  while (threads_.size() < count_) {
    if (!stack_fits(kHeadroom)) return ENOMEM;
    {
      std::lock_guard report(start_mutex_);
      start_state_ = kStarting;
    }
    pthread_t t{};
    int err;
    {
      SignalsHeldForStart held;
      err = ::pthread_create(&t, nullptr, &Runtime::thread_main, this);
    }
    if (err != 0) {
      // The system says EAGAIN both for a limit on threads and for a stack
      // it could not map.
      return err == EAGAIN && !stack_fits(0) ? ENOMEM : err;
    }
    threads_.push_back(t);  // reserved: cannot fail
    // Counted once it has made its thread-local storage; one that could
    // not has ended at once, having run nothing.
    bool ready;
    {
      std::unique_lock report(start_mutex_);
      start_cv_.wait(report, [&] { return start_state_ != kStarting; });
      ready = start_state_ == kReady;
    }
    if (!ready) {
      // It returns as soon as it has said so; bounded all the same.
      (void)join_until(t, Clock::now() + std::chrono::seconds(2), [] {});
      threads_.pop_back();
      return ENOMEM;
    }
    running_.store(threads_.size(), std::memory_order_release);
  }
  return 0;
}

void* Runtime::thread_main(void* self) noexcept {
  static_cast<Runtime*>(self)->body();
  return nullptr;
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

Runtime::~Runtime() { (void)stop_and_join(Clock::time_point::max()); }

boost::asio::any_io_executor Runtime::executor() { return io_.get_executor(); }

void Runtime::wake() noexcept {
  // The reactor's own wake-up, made whether or not the context thinks one
  // is owed (a stop or a post makes one only when it has made none since
  // the reactor last returned), then the thread's own path, if it has one.
  if (boost::asio::has_service<boost::asio::detail::reactor>(io_)) {
    try {
      boost::asio::use_service<boost::asio::detail::reactor>(io_).interrupt();
    } catch (...) {
    }
  }
  if (idle_.rouse != nullptr) idle_.rouse(idle_.arg);
}

std::size_t Runtime::stop_and_join(Clock::time_point deadline) {
  // Taken whole (no allocation, so nothing can fail half way and leave a
  // running thread to a destructor), and joined outside the lock.
  std::vector<pthread_t> to_join;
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
  std::size_t left = 0;
  const pthread_t self = ::pthread_self();
  for (const pthread_t t : to_join) {
    if (::pthread_equal(t, self)) {
      (void)::pthread_detach(t);  // a worker cannot join itself; it leaves once its handler returns
      continue;
    }
    // Woken again and again: stop() itself wakes a thread asleep in the
    // reactor only when it sees no wake-up made since the reactor last
    // returned, so one that was lost is never made again by it.
    if (!join_until(t, deadline, [this] {
          io_.stop();
          wake();
        }))
      ++left;
  }
  return left;
}

}  // namespace veltrane::core
