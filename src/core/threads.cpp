#include "core/threads.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <boost/asio/post.hpp>

#include "core/runtime.hpp"

namespace veltrane::core {
namespace {

// Two exchange threads keep up with what one Python process can ask of
// them: they only move bytes and read small answers.
constexpr std::size_t kExchangeThreads = 2;

// Tasks for one exchange thread from outside it (see post_to_exchange).
class Mailbox {
 public:
  explicit Mailbox(boost::asio::io_context& io) : sd_(io) {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    fd_ = fd;
    sd_.assign(fd);
    boost::asio::post(io, [this] { arm(); });
  }

  void push(std::move_only_function<void()> f) {
    bool first;
    {
      std::lock_guard lock(mutex_);
      first = items_.empty();
      items_.push_back(std::move(f));
    }
    // Only the push that finds the box empty wakes the thread; the others
    // ride along. The write happens without the lock held.
    if (first) {
      const std::uint64_t one = 1;
      while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
      }
    }
  }

 private:
  void arm() {
    sd_.async_wait(boost::asio::posix::descriptor_base::wait_read, [this](boost::system::error_code ec) {
      if (ec) return;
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
  std::mutex mutex_;
  std::vector<std::move_only_function<void()>> items_;
};

// One process generation's threads. Never destroyed: work queued on them may
// outlive every client, and after a fork the child must not touch what its
// parent's threads left behind.
struct Threads {
  // One thread per context: everything tied to a context runs in order on
  // its thread, so a transport needs no lock of its own.
  std::vector<std::unique_ptr<Runtime>> exchange;
  std::vector<boost::asio::io_context::executor_type> executors;
  std::vector<std::unique_ptr<Mailbox>> mailboxes;
  std::atomic<std::size_t> next{0};
  std::mutex workers_mutex;
  std::atomic<Runtime*> workers{nullptr};
};

std::atomic<Threads*> g_threads{nullptr};
// Replaced (not unlocked) in a forked child: whoever held it there is gone.
std::atomic<std::mutex*> g_start_mutex{new std::mutex};
std::atomic<std::uint64_t> g_generation{0};
std::atomic<bool> g_stopped{false};

// Holds the threads of ours between two handlers while the process forks.
struct ParkGate {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t parked = 0;
  bool open = false;
};
std::shared_ptr<ParkGate>* g_gate = nullptr;  // set from before a fork to after it

Threads& current() {
  if (Threads* t = g_threads.load(std::memory_order_acquire)) return *t;
  std::lock_guard lock(*g_start_mutex.load(std::memory_order_acquire));
  if (Threads* t = g_threads.load(std::memory_order_acquire)) return *t;
  auto t = std::make_unique<Threads>();
  for (std::size_t i = 0; i < kExchangeThreads; ++i) {
    t->exchange.push_back(std::make_unique<Runtime>(1));
    t->executors.push_back(t->exchange.back()->context().get_executor());
    t->mailboxes.push_back(std::make_unique<Mailbox>(t->exchange.back()->context()));
  }
  Threads* made = t.release();
  g_threads.store(made, std::memory_order_release);
  return *made;
}

}  // namespace

boost::asio::io_context::executor_type next_exchange_executor() {
  Threads& t = current();
  const std::size_t i = t.next.fetch_add(1, std::memory_order_relaxed) % t.executors.size();
  return t.executors[i];
}

void post_to_exchange(const boost::asio::any_io_executor& ex, std::move_only_function<void()> f) {
  if (Threads* t = g_threads.load(std::memory_order_acquire)) {
    const auto* target = ex.target<boost::asio::io_context::executor_type>();
    for (std::size_t i = 0; target != nullptr && i < t->executors.size(); ++i) {
      if (*target == t->executors[i]) {
        if (target->running_in_this_thread()) break;  // already there: the context's own queue
        t->mailboxes[i]->push(std::move(f));
        return;
      }
    }
  }
  boost::asio::post(ex, std::move(f));
}

boost::asio::any_io_executor worker_executor() {
  Threads& t = current();
  if (Runtime* w = t.workers.load(std::memory_order_acquire)) return w->executor();
  std::lock_guard lock(t.workers_mutex);
  Runtime* w = t.workers.load(std::memory_order_acquire);
  if (w == nullptr) {
    const std::size_t n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 16);
    w = new Runtime(n);
    t.workers.store(w, std::memory_order_release);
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

namespace {
struct CallerContext {
  std::unique_ptr<boost::asio::io_context> io;
  std::uint64_t generation = 0;
  ~CallerContext() {
    // A context inherited across a fork shares its kernel objects (epoll)
    // with the parent's: never close them here.
    if (io && generation != g_generation.load(std::memory_order_acquire)) (void)io.release();
  }
};
thread_local CallerContext t_caller;
thread_local bool t_on_caller = false;
}  // namespace

boost::asio::io_context& caller_context() {
  const std::uint64_t now = g_generation.load(std::memory_order_acquire);
  if (!t_caller.io || t_caller.generation != now) {
    (void)t_caller.io.release();  // the parent's, in a forked child: left alone
    t_caller.io = std::make_unique<boost::asio::io_context>(1);
    t_caller.generation = now;
  }
  return *t_caller.io;
}

bool on_caller_context() noexcept { return t_on_caller; }
CallerScope::CallerScope() noexcept { t_on_caller = true; }
CallerScope::~CallerScope() { t_on_caller = false; }

std::uint64_t fork_generation() noexcept { return g_generation.load(std::memory_order_acquire); }

void park_for_fork() noexcept {
  Threads* t = g_threads.load(std::memory_order_acquire);
  if (t == nullptr || g_stopped.load(std::memory_order_acquire) || g_gate != nullptr) return;
  try {
    auto gate = std::make_shared<ParkGate>();
    auto park = [gate] {
      std::unique_lock lock(gate->mutex);
      ++gate->parked;
      gate->cv.notify_all();
      gate->cv.wait(lock, [&] { return gate->open; });
    };
    std::size_t expected = 0;
    for (auto& rt : t->exchange) {
      boost::asio::post(rt->context(), park);
      ++expected;
    }
    if (Runtime* w = t->workers.load(std::memory_order_acquire)) {
      for (std::size_t i = 0; i < w->thread_count(); ++i) boost::asio::post(w->context(), park);
      expected += w->thread_count();
    }
    g_gate = new std::shared_ptr<ParkGate>(gate);
    // Bounded: a thread stuck in a long step lets the fork go on without it.
    std::unique_lock lock(gate->mutex);
    gate->cv.wait_for(lock, std::chrono::seconds(2), [&] { return gate->parked >= expected; });
  } catch (...) {
    // No memory to park: fork without it.
  }
}

void resume_after_fork() noexcept {
  std::shared_ptr<ParkGate>* gate = std::exchange(g_gate, nullptr);
  if (gate == nullptr) return;
  {
    std::lock_guard lock((*gate)->mutex);
    (*gate)->open = true;
  }
  (*gate)->cv.notify_all();
  delete gate;
}

void restart_after_fork() noexcept {
  // The parent's threads, contexts, gate and locks stay as they were, unused.
  g_gate = nullptr;
  g_threads.store(nullptr, std::memory_order_release);
  if (auto* m = new (std::nothrow) std::mutex) g_start_mutex.store(m, std::memory_order_release);
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}

void stop_for_exit() noexcept {
  if (g_stopped.exchange(true, std::memory_order_acq_rel)) return;
  Threads* t = g_threads.load(std::memory_order_acquire);
  if (t == nullptr) return;
  try {
    for (auto& rt : t->exchange) rt->stop_and_join();
    if (Runtime* w = t->workers.load(std::memory_order_acquire)) w->stop_and_join();
  } catch (...) {
    // A thread that cannot be joined is left to the process's end.
  }
}

bool stopped_for_exit() noexcept { return g_stopped.load(std::memory_order_acquire); }

}  // namespace veltrane::core
