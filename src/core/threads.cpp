#include "core/threads.hpp"


#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/detail/thread_info_base.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "core/body_buffers.hpp"
#include "core/fork_generation.hpp"
#include "core/room_mark.hpp"
#include "core/runtime.hpp"
#include "json/arena.hpp"
#include "json/static_tls.hpp"

namespace veltrane::core {
namespace {

// Two exchange threads keep up with what one Python process can ask of
// them: they only move bytes and read small answers.
constexpr std::size_t kExchangeThreads = 2;

// How long the exit waits, in all, for our threads to end once told to:
// far more than any step of theirs takes (they are woken again every few
// milliseconds meanwhile), and still an end.
constexpr std::chrono::seconds kExitJoinBound{5};

// Tasks for one exchange thread from outside it (see post_to_exchange).
// It also keeps the thread's idle mark (exchange_idle): set only while the
// box is empty, cleared by every push and when the thread takes the box, so
// that a call never starts on its caller's thread ahead of one queued here.
class Mailbox {
 public:
  Mailbox(boost::asio::io_context& io, std::atomic<bool>& idle) : sd_(io), idle_(idle) {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    fd_ = fd;
    try {
      sd_.assign(fd);
    } catch (...) {
      ::close(fd);
      throw;
    }
    boost::asio::post(io, [this] { arm(); });
  }

  void push(std::move_only_function<void()> f) {
    bool first;
    {
      std::lock_guard lock(mutex_);
      first = items_.empty();
      items_.push_back(std::move(f));
      idle_.store(false, std::memory_order_relaxed);
    }
    // Only the push that finds the box empty wakes the thread; the others
    // ride along. The write happens without the lock held.
    if (first) {
      const std::uint64_t one = 1;
      while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
      }
    }
  }

  // Wakes the thread through its eventfd, whatever the box holds: a path
  // of its own beside the reactor's wake-up (Runtime::wake). The handler
  // it runs takes whatever is queued, maybe nothing.
  void kick() noexcept {
    const std::uint64_t one = 1;
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // Marks the thread idle, unless tasks wait here.
  bool mark_idle() noexcept {
    std::lock_guard lock(mutex_);
    if (!items_.empty()) return false;
    idle_.store(true, std::memory_order_relaxed);
    return true;
  }

 private:
  void arm() {
    sd_.async_wait(boost::asio::posix::descriptor_base::wait_read, [this](boost::system::error_code ec) {
      if (ec) return;
      idle_.store(false, std::memory_order_relaxed);
      // Reset before taking the batch: a push that finds the box empty
      // after this writes again, so none is left behind.
      std::uint64_t count;
      while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
      }
      std::vector<std::move_only_function<void()>> batch;
      {
        std::lock_guard lock(mutex_);
        batch.swap(items_);
      }
      arm();
      for (auto& f : batch) {
        try {
          f();
        } catch (...) {
          // A broken task must not stop the others (as the context's loop does).
        }
      }
    });
  }

  boost::asio::posix::stream_descriptor sd_;
  int fd_ = -1;
  std::atomic<bool>& idle_;
  std::mutex mutex_;
  std::vector<std::move_only_function<void()>> items_;
};

// What the exchange thread's idle mark needs; the thread starts before its
// mailbox exists, and is never marked idle until it does.
struct ExchangeSlot {
  std::atomic<bool> idle{false};
  std::atomic<Mailbox*> box{nullptr};

  static bool mark_idle(void* arg) noexcept {
    Mailbox* box = static_cast<ExchangeSlot*>(arg)->box.load(std::memory_order_acquire);
    return box != nullptr && box->mark_idle();
  }
  static void wake(void* arg) noexcept {
    static_cast<ExchangeSlot*>(arg)->idle.store(false, std::memory_order_relaxed);
  }
  static void rouse(void* arg) noexcept {
    if (Mailbox* box = static_cast<ExchangeSlot*>(arg)->box.load(std::memory_order_acquire)) box->kick();
  }
};

// One exchange thread: one thread per context, so that everything tied to a
// context runs in order on its thread and a transport needs no lock of its
// own.
struct Exchange {
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<Mailbox> mailbox;
  std::optional<boost::asio::io_context::executor_type> executor;
  ExchangeSlot slot;
};

// One process generation's threads. Never destroyed: work queued on them may
// outlive every client, and after a fork the child must not touch what its
// parent's threads left behind.
//
// What could not start at first (no memory for a stack, a limit on threads)
// is started on a later use. Starts happen under the start mutex; an
// exchange is set up whole before `exchanges` counts it, and it is never
// changed afterwards, so that the readers (a call choosing its thread,
// handing it a task, asking whether it sleeps) take no lock and look only
// below `exchanges`.
struct Threads {
  Exchange exchange[kExchangeThreads];
  std::atomic<std::size_t> exchanges{0};
  std::atomic<std::size_t> next{0};
  std::atomic<Runtime*> workers{nullptr};
};

std::atomic<Threads*> g_threads{nullptr};
// Replaced (not unlocked) in a forked child: whoever held it there is gone.
std::atomic<std::mutex*> g_start_mutex{new std::mutex};
std::atomic<bool> g_stopped{false};
// Set when the exit's stop left a thread of ours behind, still in a step.
std::atomic<bool> g_left_in_step{false};

std::mutex& start_mutex() noexcept { return *g_start_mutex.load(std::memory_order_acquire); }

// Set on each of our threads as it starts (own_thread_hooks).
constinit VELTRANE_STATIC_TLS thread_local bool t_own_thread = false;

Runtime::Hooks own_thread_hooks() {
  return {.on_thread_start = [] { t_own_thread = true; }, .on_thread_stop = {}};
}

// Holds the threads of ours between two handlers while the process forks.
struct ParkHold {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t parked = 0;
  bool open = false;
};
// Set from before a fork to after it; under the start mutex.
std::shared_ptr<ParkHold>* g_park = nullptr;

// Has `count` threads of `rt` (those just started) wait, each in a handler
// of its own, until the hold opens: a thread that starts while the process
// forks is held as the others are. Under the start mutex.
void hold(Runtime& rt, std::size_t count) {
  if (g_park == nullptr || count == 0) return;
  std::shared_ptr<ParkHold> park = *g_park;
  auto wait = [park] {
    std::unique_lock lock(park->mutex);
    ++park->parked;
    park->cv.notify_all();
    park->cv.wait(lock, [&] { return park->open; });
  };
  for (std::size_t i = 0; i < count; ++i) boost::asio::post(rt.context(), wait);
}

// The record of this generation's threads, made (with no thread started) on
// first use.
Threads& threads() {
  if (Threads* t = g_threads.load(std::memory_order_acquire)) return *t;
  std::lock_guard lock(start_mutex());
  if (Threads* t = g_threads.load(std::memory_order_acquire)) return *t;
  auto* made = new Threads;
  g_threads.store(made, std::memory_order_release);
  return *made;
}

// Starts the exchange threads that do not run yet. Under the start mutex.
// Null, or why the first that failed could not start.
std::exception_ptr start_exchanges(Threads& t) noexcept {
  if (g_stopped.load(std::memory_order_acquire)) return nullptr;
  for (std::size_t i = t.exchanges.load(std::memory_order_relaxed); i < kExchangeThreads; ++i) {
    Exchange& x = t.exchange[i];
    try {
      if (!x.runtime) {
        x.runtime = std::make_unique<Runtime>(
            1, own_thread_hooks(), Runtime::Idle{&ExchangeSlot::mark_idle, &ExchangeSlot::wake, &x.slot, &ExchangeSlot::rouse});
        hold(*x.runtime, 1);
      }
      // A thread without its mailbox runs, idle, until a later start gives
      // it one.
      x.mailbox = std::make_unique<Mailbox>(x.runtime->context(), x.slot.idle);
      x.slot.box.store(x.mailbox.get(), std::memory_order_release);
      x.executor.emplace(x.runtime->context().get_executor());
    } catch (...) {
      return std::current_exception();
    }
    t.exchanges.store(i + 1, std::memory_order_release);
  }
  return nullptr;
}

[[noreturn]] void refuse_stopped() {
  throw std::system_error(ECANCELED, std::generic_category(), "the threads are stopped for exit");
}

}  // namespace

boost::asio::io_context::executor_type next_exchange_executor() {
  Threads& t = threads();
  std::size_t n = t.exchanges.load(std::memory_order_acquire);
  if (n < kExchangeThreads) {
    // Tried again on each new transport, until all run.
    std::exception_ptr failure;
    {
      std::lock_guard lock(start_mutex());
      failure = start_exchanges(t);
    }
    n = t.exchanges.load(std::memory_order_acquire);
    if (n == 0) {
      if (failure) std::rethrow_exception(failure);
      refuse_stopped();
    }
  }
  const std::size_t i = t.next.fetch_add(1, std::memory_order_relaxed) % n;
  return *t.exchange[i].executor;
}

namespace {
void to_exchange(const boost::asio::any_io_executor& ex, std::move_only_function<void()> f, bool in_order) {
  if (Threads* t = g_threads.load(std::memory_order_acquire)) {
    const auto* target = ex.target<boost::asio::io_context::executor_type>();
    const std::size_t n = t->exchanges.load(std::memory_order_acquire);
    for (std::size_t i = 0; target != nullptr && i < n; ++i) {
      if (*target == *t->exchange[i].executor) {
        if (!in_order && target->running_in_this_thread()) break;  // already there: the context's own queue
        t->exchange[i].mailbox->push(std::move(f));
        return;
      }
    }
  }
  boost::asio::post(ex, std::move(f));
}
}  // namespace

void post_to_exchange(const boost::asio::any_io_executor& ex, std::move_only_function<void()> f) {
  to_exchange(ex, std::move(f), false);
}

void queue_on_exchange(const boost::asio::any_io_executor& ex, std::move_only_function<void()> f) {
  to_exchange(ex, std::move(f), true);
}

boost::asio::any_io_executor worker_executor() {
  Threads& t = threads();
  Runtime* w = t.workers.load(std::memory_order_acquire);
  if (w != nullptr && w->thread_count() == w->wanted_count()) return w->executor();
  // The first use, or some did not start: tried again on each use until all
  // run. Those that run serve meanwhile.
  std::lock_guard lock(start_mutex());
  w = t.workers.load(std::memory_order_acquire);
  if (g_stopped.load(std::memory_order_acquire)) {
    if (w == nullptr) refuse_stopped();
    return w->executor();
  }
  if (w == nullptr) {
    const std::size_t n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 16);
    w = new Runtime(n, own_thread_hooks());  // throws when none starts
    t.workers.store(w, std::memory_order_release);
    hold(*w, w->thread_count());
  } else {
    const std::size_t before = w->thread_count();
    (void)w->start_missing();
    hold(*w, w->thread_count() - before);
  }
  return w->executor();
}

std::optional<boost::asio::any_io_executor> running_worker_executor() noexcept {
  Threads* t = g_threads.load(std::memory_order_acquire);
  if (t == nullptr || g_stopped.load(std::memory_order_acquire)) return std::nullopt;
  Runtime* w = t->workers.load(std::memory_order_acquire);
  if (w == nullptr) return std::nullopt;
  return w->executor();
}

std::size_t exchange_thread_count() noexcept { return kExchangeThreads; }

bool on_own_thread() noexcept { return t_own_thread; }

bool exchange_idle(const boost::asio::any_io_executor& ex) noexcept {
  Threads* t = g_threads.load(std::memory_order_acquire);
  if (t == nullptr || g_stopped.load(std::memory_order_acquire)) return false;
  const auto* target = ex.target<boost::asio::io_context::executor_type>();
  const std::size_t n = t->exchanges.load(std::memory_order_acquire);
  for (std::size_t i = 0; target != nullptr && i < n; ++i)
    if (*target == *t->exchange[i].executor) return t->exchange[i].slot.idle.load(std::memory_order_relaxed);
  return false;
}

namespace {
// OpenSSL lists every thread that has state of its own there (its error
// queue, its random generators) in one process-wide list, under a lock it
// takes when the thread first uses it and again, from a thread-exit hook
// (a thread-specific key's destructor), when the thread ends. A thread that
// ends while another forks can leave that lock held in the child, where
// every thread new to OpenSSL (the child's exchange threads) then waits for
// it for ever. So a caller's thread that stepped into libcurl or OpenSSL
// ends its OpenSSL state itself, where no fork can catch it half done,
// before that hook can run: end_caller_thread, called by the bindings as
// the thread's interpreter state is cleared (before any thread-exit hook,
// with the interpreter lock held, which os.fork() holds across fork()), and
// else from a key of ours as the thread ends, inside the caller gate (which
// may come after OpenSSL's hook).
//
// The thread's state for that is plain static thread-local storage
// (json/static_tls.hpp): setting it needs no memory.
constinit VELTRANE_STATIC_TLS thread_local bool t_tls_armed = false;  // it stepped into OpenSSL
constinit VELTRANE_STATIC_TLS thread_local bool t_end_listed = false;  // listed with the key below

void end_at_thread_exit(void*) noexcept {
  t_end_listed = false;
  end_caller_thread(false);
}

struct EndKey {
  pthread_key_t key{};
  bool made = false;
  EndKey() noexcept { made = pthread_key_create(&key, &end_at_thread_exit) == 0; }
};
const EndKey& end_key() noexcept {
  static const EndKey k;
  return k;
}

// Lists this thread for end_caller_thread as it ends; false when it cannot
// be (no key, or no memory for the thread's slot of it).
bool list_thread_end() noexcept {
  if (t_end_listed) return true;
  const EndKey& k = end_key();
  // Any value but null: the destructor reads the thread's own state.
  if (!k.made || pthread_setspecific(k.key, &t_end_listed) != 0) return false;
  t_end_listed = true;
  return true;
}

// On a thread not ours that steps into OpenSSL. Listed where it can be; the
// bindings' hook ends it in any case.
void arm_tls_end() noexcept {
  if (t_tls_armed || on_own_thread()) return;
  t_tls_armed = true;
  (void)list_thread_end();
}

constinit VELTRANE_STATIC_TLS thread_local const void* t_starting = nullptr;

namespace execution = boost::asio::execution;

// `inner` (an exchange thread's executor), but what is dispatched to it (not
// posted) while its token's start is in progress on the calling thread runs
// at once. Small enough (24 bytes) for a type-erased executor to hold it in
// place: no allocation, and no shared count, per copy.
template <class Inner>
class StartHereExecutor {
  static constexpr unsigned char kNever = 1, kContinuation = 2;

 public:
  StartHereExecutor(Inner inner, const void* token, unsigned char flags) noexcept
      : inner_(std::move(inner)), token_(token), flags_(flags) {}

  boost::asio::execution_context& query(execution::context_t) const noexcept {
    return boost::asio::query(inner_, execution::context);
  }
  boost::asio::io_context& context() const noexcept { return inner_.context(); }
  StartHereExecutor require(execution::blocking_t::never_t) const noexcept {
    return {inner_, token_, static_cast<unsigned char>(flags_ | kNever)};
  }
  StartHereExecutor require(execution::blocking_t::possibly_t) const noexcept {
    return {inner_, token_, static_cast<unsigned char>(flags_ & ~kNever)};
  }
  StartHereExecutor require(execution::relationship_t::continuation_t) const noexcept {
    return {inner_, token_, static_cast<unsigned char>(flags_ | kContinuation)};
  }
  StartHereExecutor require(execution::relationship_t::fork_t) const noexcept {
    return {inner_, token_, static_cast<unsigned char>(flags_ & ~kContinuation)};
  }
  auto require(execution::outstanding_work_t::tracked_t) const noexcept {
    auto tracked = boost::asio::require(inner_, execution::outstanding_work.tracked);
    return StartHereExecutor<decltype(tracked)>(std::move(tracked), token_, flags_);
  }
  auto require(execution::outstanding_work_t::untracked_t) const noexcept {
    auto untracked = boost::asio::require(inner_, execution::outstanding_work.untracked);
    return StartHereExecutor<decltype(untracked)>(std::move(untracked), token_, flags_);
  }

  template <class F>
  void execute(F&& f) const {
    if (!(flags_ & kNever)) {
      if (t_starting != nullptr && t_starting == token_) {
        std::decay_t<F> run(std::forward<F>(f));
        run();
        return;
      }
      inner_.execute(std::forward<F>(f));
    } else if (flags_ & kContinuation) {
      boost::asio::require(inner_, execution::blocking.never, execution::relationship.continuation)
          .execute(std::forward<F>(f));
    } else {
      boost::asio::require(inner_, execution::blocking.never).execute(std::forward<F>(f));
    }
  }

  friend bool operator==(const StartHereExecutor& a, const StartHereExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.token_ == b.token_ && a.flags_ == b.flags_;
  }
  friend bool operator!=(const StartHereExecutor& a, const StartHereExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
  const void* token_;
  unsigned char flags_;
};
static_assert(sizeof(StartHereExecutor<boost::asio::io_context::executor_type>) <= 24);
}  // namespace

boost::asio::any_io_executor start_here(boost::asio::any_io_executor inner, const void* token) {
  const auto* target = inner.target<boost::asio::io_context::executor_type>();
  if (target == nullptr) return inner;
  return boost::asio::any_io_executor(StartHereExecutor(*target, token, 0));
}

boost::asio::io_context* queue_of(const boost::asio::any_io_executor& ex) noexcept {
  using Plain = boost::asio::io_context::executor_type;
  using Tracked = decltype(boost::asio::require(std::declval<Plain>(), execution::outstanding_work.tracked));
  if (const auto* e = ex.target<Plain>()) return &e->context();
  if (const auto* e = ex.target<Tracked>()) return &e->context();
  if (const auto* e = ex.target<StartHereExecutor<Plain>>()) return &e->context();
  if (const auto* e = ex.target<StartHereExecutor<Tracked>>()) return &e->context();
  return nullptr;
}

namespace {
// Asio looks up the memory it recycles for handlers in the innermost entry
// of this thread's call stack of thread contexts: an io_context's while its
// run() is on the stack, else none (every handler is then a fresh
// allocation). A HandlerReserve pushes an entry of its own under this key,
// which no io_context uses.
struct ReserveKey : boost::asio::detail::thread_context {
  using Stack = thread_call_stack;
};
ReserveKey g_reserve_key;

// The largest block Asio recycles, and the purposes the queueing of a
// handler allocates for: the type-erased function, then the context's
// operation.
constexpr std::size_t kReserveBlock = 4 * 255;
}  // namespace

struct HandlerReserve::Impl {
  boost::asio::detail::thread_info_base info;  // frees what it still holds
  ReserveKey::Stack::context entry{&g_reserve_key, info};

  template <class Purpose>
  void fill() {
    using Info = boost::asio::detail::thread_info_base;
    void* a = Info::allocate(Purpose(), &info, kReserveBlock);
    void* b = nullptr;
    try {
      b = Info::allocate(Purpose(), &info, kReserveBlock);
    } catch (...) {
      Info::deallocate(Purpose(), &info, a, kReserveBlock);
      throw;
    }
    Info::deallocate(Purpose(), &info, a, kReserveBlock);
    Info::deallocate(Purpose(), &info, b, kReserveBlock);
  }
};

HandlerReserve::HandlerReserve() noexcept : impl_(new (std::nothrow) Impl) {
  if (impl_ == nullptr) return;
  try {
    impl_->fill<boost::asio::detail::thread_info_base::executor_function_tag>();
    impl_->fill<boost::asio::detail::thread_info_base::default_tag>();
  } catch (...) {
    delete std::exchange(impl_, nullptr);
  }
}

HandlerReserve::~HandlerReserve() { delete impl_; }

StartingHere::StartingHere(const void* token) noexcept : outer_(t_starting) {
  t_starting = token;
  arm_tls_end();  // a transfer started here may begin its handshake here
}
StartingHere::~StartingHere() { t_starting = outer_; }
bool starting_here() noexcept { return t_starting != nullptr; }

namespace {
// A caller's thread's own context (caller_context), on the heap, its
// pointer in static thread-local storage; closed by end_caller_thread.
struct CallerContext {
  std::unique_ptr<boost::asio::io_context> io;
  std::uint64_t generation = 0;
  ~CallerContext() {
    // A context inherited across a fork shares its kernel objects (epoll)
    // with the parent's: never close them here.
    if (io && generation != fork_generation()) (void)io.release();
  }
};
constinit VELTRANE_STATIC_TLS thread_local CallerContext* t_caller = nullptr;
constinit VELTRANE_STATIC_TLS thread_local bool t_on_caller = false;
}  // namespace

boost::asio::io_context& caller_context() {
  arm_tls_end();
  const std::uint64_t now = fork_generation();
  if (t_caller == nullptr || t_caller->generation != now) {
    auto fresh = std::make_unique<CallerContext>();
    fresh->io = std::make_unique<boost::asio::io_context>(1);
    fresh->generation = now;
    // It is closed as the thread ends: without the key's slot for that, no
    // context is made (the call fails as the resource that ran out).
    if (!list_thread_end()) {
      if (end_key().made) throw std::bad_alloc();
      throw std::system_error(EAGAIN, std::generic_category(), "no thread-specific key");
    }
    // The parent's, in a forked child, is left alone (its destructor
    // releases it without closing it).
    delete std::exchange(t_caller, fresh.release());
  }
  return *t_caller->io;
}

void after_caller_call() noexcept {
  CallerContext* c = t_caller;
  if (c == nullptr || !c->io || !c->io->stopped()) return;
  // A call that waited on a timer (a quota, a slot, a back-off) made the
  // context's reactor, which holds descriptors of its own (its epoll, its
  // wake-up and its timer): closed with the context, so that a thread that
  // once waited costs nothing between calls. The next call makes a new one.
  if (!boost::asio::has_service<boost::asio::detail::reactor>(*c->io)) return;
  t_caller = nullptr;
  delete c;
  room_freed();
}

bool on_caller_context() noexcept { return t_on_caller; }
CallerScope::CallerScope() noexcept { t_on_caller = true; }
CallerScope::~CallerScope() { t_on_caller = false; }

// ---- the caller gate -----------------------------------------------------------

namespace {
enum : std::uint32_t { kGateOpen = 0, kGateForFork = 1, kGateForExit = 2 };
// Plain atomics, no lock: a forked child inherits them whole, whatever a
// thread of the parent was doing with them.
std::atomic<std::uint32_t> g_gate_state{kGateOpen};
std::atomic<std::uint32_t> g_gate_inside{0};
constinit VELTRANE_STATIC_TLS thread_local std::uint32_t t_gate_depth = 0;
// The waits inside the gate that closing it must cut short. Replaced in a
// forked child, where the threads that listed themselves do not exist.
std::atomic<std::mutex*> g_waits_mutex{new std::mutex};
GateWait* g_waits = nullptr;

// Once the gate is closed for exit: sleeps for good, or with `park_at_exit`
// false, says no. While it is closed for a fork: waits, or with
// `fork_excluded` (the caller holds what the fork needs until it leaves),
// goes in.
bool gate_enter(bool park_at_exit = true, bool fork_excluded = false) noexcept {
  if (t_gate_depth != 0) {
    ++t_gate_depth;
    return true;
  }
  for (;;) {
    g_gate_inside.fetch_add(1, std::memory_order_seq_cst);
    const std::uint32_t state = g_gate_state.load(std::memory_order_seq_cst);
    if (state == kGateOpen || (state == kGateForFork && fork_excluded)) {
      t_gate_depth = 1;
      return true;
    }
    g_gate_inside.fetch_sub(1, std::memory_order_seq_cst);
    if (state == kGateForExit) {
      if (!park_at_exit) return false;
      park_for_good();
    }
    // A fork takes a few milliseconds: no wake-up is worth a lock here.
    while (g_gate_state.load(std::memory_order_seq_cst) == kGateForFork)
      std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

void gate_leave() noexcept {
  if (--t_gate_depth == 0) g_gate_inside.fetch_sub(1, std::memory_order_seq_cst);
}

// Waits up to `bound` for the threads inside the gate (but this one) to
// leave.
void wait_inside(std::chrono::milliseconds bound) noexcept {
  const std::uint32_t mine = t_gate_depth != 0 ? 1 : 0;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (g_gate_inside.load(std::memory_order_seq_cst) > mine && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// Closes the gate, cuts the waits inside short, and waits up to `bound` for
// the threads inside (but this one) to leave.
void gate_close(std::uint32_t state, std::chrono::milliseconds bound) noexcept {
  g_gate_state.store(state, std::memory_order_seq_cst);
  {
    std::lock_guard lock(*g_waits_mutex.load(std::memory_order_acquire));
    for (GateWait* w = g_waits; w != nullptr; w = w->next) w->wake(w->arg);
  }
  wait_inside(bound);
}
}  // namespace

void end_caller_thread(bool fork_excluded) noexcept {
  // The context first: closing it may still go into OpenSSL.
  delete std::exchange(t_caller, nullptr);
  if (t_tls_armed) {
    t_tls_armed = false;
    // Past the very end of exit the gate stays shut: OpenSSL's own
    // clean-up is left to do it.
    if (gate_enter(false, fork_excluded)) {
      OPENSSL_thread_stop();
      gate_leave();
    }
  }
  if (t_end_listed) {
    t_end_listed = false;
    (void)pthread_setspecific(end_key().key, nullptr);
  }
}

GatePass::GatePass() noexcept : passed_(t_on_caller && gate_enter()) {
  // Signing on an event loop's thread goes into OpenSSL too.
  arm_tls_end();
}
GatePass::~GatePass() {
  if (passed_) gate_leave();
}

GateWait::GateWait(void (*w)(void*), void* a) noexcept : wake(w), arg(a) {
  std::lock_guard lock(*g_waits_mutex.load(std::memory_order_acquire));
  next = g_waits;
  if (next != nullptr) next->prev = this;
  g_waits = this;
  listed = true;
}

GateWait::~GateWait() {
  std::lock_guard lock(*g_waits_mutex.load(std::memory_order_acquire));
  if (!listed) return;
  if (prev != nullptr) prev->next = next;
  else g_waits = next;
  if (next != nullptr) next->prev = prev;
}

// Listed first, then looked: a closing that missed this wait in its list
// stored its state before it took the list's lock, which this thread took
// after it.
bool GateWait::closing() const noexcept {
  return g_gate_state.load(std::memory_order_seq_cst) != kGateOpen;
}

void close_caller_gate_for_fork() noexcept {
  if (g_gate_state.load(std::memory_order_acquire) != kGateOpen) return;
  // Bounded as the parking of our threads is: a step that does not end lets
  // the fork go on without it.
  gate_close(kGateForFork, std::chrono::seconds(2));
}

void open_caller_gate() noexcept {
  std::uint32_t expected = kGateForFork;
  g_gate_state.compare_exchange_strong(expected, kGateOpen, std::memory_order_seq_cst);
}

void close_caller_gate_for_exit() noexcept {
  if (g_gate_state.exchange(kGateForExit, std::memory_order_seq_cst) == kGateForExit) return;
  gate_close(kGateForExit, std::chrono::milliseconds(300));
}

void wait_for_callers_inside(std::chrono::milliseconds bound) noexcept {
  if (g_gate_state.load(std::memory_order_seq_cst) == kGateForExit) wait_inside(bound);
}

bool caller_gate_closed_for_exit() noexcept {
  return g_gate_state.load(std::memory_order_acquire) == kGateForExit;
}

void park_for_good() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

void park_for_fork() noexcept {
  if (g_stopped.load(std::memory_order_acquire)) return;
  try {
    std::shared_ptr<ParkHold> park;
    std::size_t expected = 0;
    Runtime* runtimes[kExchangeThreads + 1] = {};
    {
      // Also when none runs yet: a thread that starts before the fork ends
      // is held on its first step (see hold).
      std::lock_guard lock(start_mutex());
      if (g_park != nullptr) return;
      park = std::make_shared<ParkHold>();
      g_park = new std::shared_ptr<ParkHold>(park);
      if (Threads* t = g_threads.load(std::memory_order_acquire)) {
        for (std::size_t i = 0; i < kExchangeThreads; ++i) runtimes[i] = t->exchange[i].runtime.get();
        runtimes[kExchangeThreads] = t->workers.load(std::memory_order_acquire);
      }
      for (Runtime* rt : runtimes) {
        if (rt == nullptr) continue;
        hold(*rt, rt->thread_count());
        expected += rt->thread_count();
      }
    }
    // Bounded: a thread stuck in a long step lets the fork go on without
    // it. Meanwhile the threads not yet held are woken again every few
    // milliseconds: one asleep in its reactor that missed the wake-up of
    // the hold's handler would otherwise sleep through the fork.
    const auto deadline = Runtime::Clock::now() + std::chrono::seconds(2);
    std::unique_lock lock(park->mutex);
    while (!park->cv.wait_for(lock, Runtime::kWakeEvery, [&] { return park->parked >= expected; })) {
      if (Runtime::Clock::now() >= deadline) break;
      lock.unlock();
      for (Runtime* rt : runtimes)
        if (rt != nullptr) rt->wake();
      lock.lock();
    }
  } catch (...) {
    // No memory to park: fork without it.
  }
}

void resume_after_fork() noexcept {
  std::shared_ptr<ParkHold>* park;
  {
    std::lock_guard lock(start_mutex());
    park = std::exchange(g_park, nullptr);
  }
  if (park == nullptr) return;
  {
    std::lock_guard lock((*park)->mutex);
    (*park)->open = true;
  }
  (*park)->cv.notify_all();
  delete park;
}

void restart_after_fork() noexcept {
  // The parent's threads, contexts, hold and locks stay as they were, unused.
  g_park = nullptr;
  g_threads.store(nullptr, std::memory_order_release);
  if (auto* m = new (std::nothrow) std::mutex) g_start_mutex.store(m, std::memory_order_release);
  // Only the forking thread is left, inside the gate or not.
  if (auto* m = new (std::nothrow) std::mutex) g_waits_mutex.store(m, std::memory_order_release);
  g_waits = nullptr;
  g_gate_inside.store(t_gate_depth != 0 ? 1 : 0, std::memory_order_seq_cst);
  g_left_in_step.store(false, std::memory_order_release);
  forget_body_buffers_after_fork();
  json::forget_chunks_after_fork();
  begin_fork_generation();
}

void stop_for_exit() noexcept {
  Runtime* runtimes[kExchangeThreads + 1] = {};
  {
    // Nothing starts after this.
    std::lock_guard lock(start_mutex());
    if (g_stopped.exchange(true, std::memory_order_acq_rel)) return;
    Threads* t = g_threads.load(std::memory_order_acquire);
    if (t == nullptr) return;
    for (std::size_t i = 0; i < kExchangeThreads; ++i) runtimes[i] = t->exchange[i].runtime.get();
    runtimes[kExchangeThreads] = t->workers.load(std::memory_order_acquire);
  }
  // Every thread is told to stop before any is waited for, so that they
  // wind down together.
  for (Runtime* rt : runtimes)
    if (rt != nullptr) rt->context().stop();
  // Joined without the lock (a handler may be starting something), each
  // woken again and again until it has ended (Runtime::stop_and_join),
  // within one bound for all: a thread still in a step then (a handshake's
  // key exchange on a very busy machine) is left to the process's end. The
  // runtimes, their contexts and what their handlers use are never freed.
  const auto deadline = Runtime::Clock::now() + kExitJoinBound;
  for (Runtime* rt : runtimes) {
    if (rt == nullptr) continue;
    try {
      if (rt->stop_and_join(deadline) != 0) g_left_in_step.store(true, std::memory_order_release);
    } catch (...) {
      // A thread that cannot be joined is left to the process's end.
      g_left_in_step.store(true, std::memory_order_release);
    }
  }
}

bool steps_left_at_exit() noexcept {
  if (g_left_in_step.load(std::memory_order_acquire)) return true;
  const std::uint32_t mine = t_gate_depth != 0 ? 1 : 0;
  return g_gate_state.load(std::memory_order_seq_cst) == kGateForExit &&
         g_gate_inside.load(std::memory_order_seq_cst) > mine;
}

namespace {
// Set once the C library's exit has begun (begin_c_library_exit), with the
// status it ends the process with.
std::atomic<bool> g_c_exit_begun{false};
std::atomic<int> g_c_exit_status{0};

// Writes out what C's standard output and error hold (the interpreter
// flushed its own streams), each only if its lock can be had at once:
// another thread may hold it for as long as the process lives (blocked in
// a read, or stopped at the caller gate while writing), and the exit must
// not wait for it. Other streams are left, as glibc's own exit leaves them
// unlocked; `fflush(NULL)` would wait for every stream's lock.
void flush_standard_streams() noexcept {
  for (FILE* f : {stdout, stderr}) {
    if (ftrylockfile(f) != 0) continue;
    (void)fflush_unlocked(f);
    funlockfile(f);
  }
}

// The first of OpenSSL's own clean-up steps (see init_tls_library), when it
// runs at all. At exit (begin_c_library_exit has run: our threads are
// stopped and the caller gate is closed, each within its bound) it is about
// to free what a thread still inside a step uses: the process ends here,
// with the exit's status, before anything is freed; with no step left the
// clean-up goes on. Called otherwise (a library calling OPENSSL_cleanup
// while the process runs), it stops our threads and closes the gate itself,
// and the callers' threads still inside a step finish it before anything is
// freed. Once the gate is closed no step waits for the network; what can
// take long is CPU (a handshake's key exchange on a busy machine).
void before_tls_cleanup() {
  stop_for_exit();
  close_caller_gate_for_exit();
  if (g_c_exit_begun.load(std::memory_order_acquire)) {
    if (steps_left_at_exit()) end_process_now(g_c_exit_status.load(std::memory_order_acquire));
    return;
  }
  wait_for_callers_inside(std::chrono::seconds(10));
}
std::atomic<bool> g_tls_initialised{false};
}  // namespace

void begin_c_library_exit(int status) noexcept {
  g_c_exit_status.store(status, std::memory_order_release);
  g_c_exit_begun.store(true, std::memory_order_release);
}

void end_process_now(int status) noexcept {
  flush_standard_streams();
  ::_exit(status);
}

void init_tls_library() noexcept {
  if (g_tls_initialised.exchange(true, std::memory_order_acq_rel)) return;
  (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  // libssl too, before the hook: OpenSSL 3.0's libssl registers a clean-up
  // step of its own as it is initialised (it frees its table of compression
  // methods), and OpenSSL runs the steps last registered first, so the hook
  // comes before it. libcurl's own initialisation, right after, asks for
  // the same and reads the configuration file too: it is read here instead.
  (void)OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  (void)OPENSSL_atexit(&before_tls_cleanup);
}

bool stopped_for_exit() noexcept { return g_stopped.load(std::memory_order_acquire); }

}  // namespace veltrane::core
