#include "core/lent_pools.hpp"

#include <sys/resource.h>

#include <algorithm>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "core/idle_shelf.hpp"
#include "core/threads.hpp"

namespace veltrane::core {

namespace asio = boost::asio;

namespace {
std::atomic<std::uint64_t> g_next_owner{1};

// A quarter of the soft descriptor limit, read at each use: a program may
// raise it meanwhile.
std::size_t descriptor_budget() noexcept {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return std::size_t{1} << 18;
  return static_cast<std::size_t>(std::min<rlim_t>(rl.rlim_cur, rlim_t{1} << 20) / 4);
}
}  // namespace

// The idle lent pools of this process (of this fork generation), each its
// client's. Never freed; in a forked child the parent's is left as it is,
// with its pools and its lock, and a fresh one is made (`current`).
class LentShelf {
 public:
  using Shelf = IdleShelf<Transport::Impl>;
  using Items = Shelf::Items;

  LentShelf(asio::io_context::executor_type ex, std::uint64_t gen)
      : generation(gen), exchange_(ex), timer_(ex), shelf_(kKeepAlive) {}

  // The shelf of the latest generation that made one.
  static inline std::atomic<LentShelf*> made{nullptr};

  // This generation's shelf, made on first use. Throws when it cannot be
  // made (no memory, no exchange thread).
  static LentShelf& current() {
    const std::uint64_t now = fork_generation();
    LentShelf* s = made.load(std::memory_order_acquire);
    if (s != nullptr && s->generation == now) return *s;
    std::lock_guard lock(fork_renew_mutex());
    s = made.load(std::memory_order_acquire);
    if (s != nullptr && s->generation == now) return *s;
    s = new LentShelf(next_exchange_executor(), now);  // an earlier generation's is left alone
    made.store(s, std::memory_order_release);
    return *s;
  }

  // This generation's shelf if one was made; makes none.
  static LentShelf* existing() noexcept {
    LentShelf* s = made.load(std::memory_order_acquire);
    return s != nullptr && s->generation == fork_generation() ? s : nullptr;
  }

  std::shared_ptr<Transport::Impl> take(std::uint64_t owner) noexcept {
    std::lock_guard lock(mutex_);
    auto pool = shelf_.take(owner);
    waiting_.store(shelf_.size() != 0, std::memory_order_relaxed);
    return pool;
  }

  void put(std::uint64_t owner, std::shared_ptr<Transport::Impl> pool) noexcept {
    Items closing;
    bool sweep_due = false;
    const std::size_t cost = pool_descriptors(*pool);
    try {
      std::lock_guard lock(mutex_);
      sweep_due = shelf_.put(owner, std::move(pool), cost, Shelf::Clock::now(), descriptor_budget(), closing);
      waiting_.store(shelf_.size() != 0, std::memory_order_relaxed);
    } catch (...) {
      // No memory to shelve it, nor to queue anything: closed here after all.
      pool.reset();
      return;
    }
    if (closing.empty() && !sweep_due) return;
    close_on_exchange(std::move(closing), sweep_due);
  }

  // The pools of `owner` (on an exchange thread: closed at once).
  void close_owner(std::uint64_t owner, bool here) noexcept {
    Items closing;
    try {
      std::lock_guard lock(mutex_);
      shelf_.take_owner(owner, closing);
      waiting_.store(shelf_.size() != 0, std::memory_order_relaxed);
    } catch (...) {
      return;  // no memory: they go by time or by the budget
    }
    if (!here && !closing.empty()) close(std::move(closing));
  }

  // Closes `closing` on the exchange thread.
  void close(Items closing) noexcept { close_on_exchange(std::move(closing), false); }

  // Every idle pool, closed on an exchange thread; waits for it when called
  // elsewhere. False when there was none.
  bool close_all() noexcept {
    if (!waiting_.load(std::memory_order_relaxed)) return false;
    if (on_own_thread()) {
      Items closing;
      try {
        std::lock_guard lock(mutex_);
        shelf_.take_all(closing);
        waiting_.store(false, std::memory_order_relaxed);
      } catch (...) {
        return false;
      }
      return !closing.empty();
    }
    struct Done {
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      bool closed = false;
    };
    try {
      auto done = std::make_shared<Done>();
      post_to_exchange(exchange_, [this, done] {
        const bool closed = close_all();
        std::lock_guard lock(done->m);
        done->done = true;
        done->closed = closed;
        done->cv.notify_all();
      });
      std::unique_lock lock(done->m);
      // Bounded: an exchange thread held still (a fork) must not hold the call.
      done->cv.wait_for(lock, std::chrono::seconds(2), [&] { return done->done; });
      return !done->done || done->closed;
    } catch (...) {
      return false;
    }
  }

  bool waiting() const noexcept { return waiting_.load(std::memory_order_relaxed); }

  const std::uint64_t generation;

 private:
  void close_on_exchange(Items closing, bool sweep_due) noexcept {
    try {
      post_to_exchange(exchange_, [this, closing = std::move(closing), sweep_due]() mutable {
        closing.clear();  // closes their connections, here
        if (sweep_due) sweep();
      });
    } catch (...) {
      // Could not be queued: what was to be closed was closed on the way
      // out; the next pool given back asks for the sweep.
      std::lock_guard lock(mutex_);
      shelf_.reset_due();
    }
  }

  // On the exchange thread: closes what has idled long enough and sets the
  // timer for the next.
  void sweep() {
    Items closing;
    std::optional<Shelf::Clock::time_point> next;
    try {
      std::lock_guard lock(mutex_);
      next = shelf_.sweep(Shelf::Clock::now(), closing);
      waiting_.store(shelf_.size() != 0, std::memory_order_relaxed);
    } catch (...) {
      next = Shelf::Clock::now() + std::chrono::milliseconds(100);  // try again shortly
    }
    closing.clear();
    if (!next) {
      timer_.cancel();
      return;
    }
    try {
      timer_.expires_at(*next);
      timer_.async_wait([this](boost::system::error_code ec) {
        if (!ec) sweep();
      });
    } catch (...) {
      std::lock_guard lock(mutex_);
      shelf_.reset_due();
    }
  }

  const asio::io_context::executor_type exchange_;
  asio::steady_timer timer_;  // touched only on `exchange_`
  std::mutex mutex_;          // guards `shelf_`
  Shelf shelf_;
  std::atomic<bool> waiting_{false};
};

PoolLender::PoolLender() noexcept : owner_(g_next_owner.fetch_add(1, std::memory_order_relaxed)) {}

PoolLender::~PoolLender() {
  if (!used_.load(std::memory_order_relaxed) || closed_.load(std::memory_order_relaxed)) return;
  if (LentShelf* shelf = LentShelf::existing()) shelf->close_owner(owner_, false);
}

LentPool PoolLender::borrow(const Transport::Impl& client) noexcept {
  if (closed_.load(std::memory_order_relaxed)) return {};
  if (lent_.fetch_add(1, std::memory_order_relaxed) >= kShare) {
    lent_.fetch_sub(1, std::memory_order_relaxed);
    return {};
  }
  LentPool lent;
  try {
    lent.shelf = &LentShelf::current();
    used_.store(true, std::memory_order_relaxed);
    lent.pool = lent.shelf->take(owner_);
    if (!lent.pool) {
      errno = 0;
      lent.pool = make_lent_pool(client);
      // No descriptor for its wake-up pair: idle pools make room.
      if (!lent.pool && (errno == EMFILE || errno == ENFILE) && close_idle_pools_for_room())
        lent.pool = make_lent_pool(client);
    }
  } catch (...) {
    lent.pool.reset();
  }
  if (!lent.pool) lent_.fetch_sub(1, std::memory_order_relaxed);
  return lent;
}

void PoolLender::give_back(LentPool lent, bool reusable) noexcept {
  lent_.fetch_sub(1, std::memory_order_relaxed);
  LentShelf* shelf = lent.shelf;
  // A pool borrowed before a fork stays with the parent (no thread of the
  // child can have borrowed it, but never close it here).
  if (shelf->generation != fork_generation()) {
    abandon_after_fork(std::move(lent.pool));
    return;
  }
  if (!reusable || closed_.load(std::memory_order_acquire)) {
    LentShelf::Items closing;
    try {
      closing.push_back(std::move(lent.pool));
    } catch (...) {
      return;  // no memory: closed here after all
    }
    shelf->close(std::move(closing));
    return;
  }
  shelf->put(owner_, std::move(lent.pool));
}

void PoolLender::close_idle() noexcept {
  closed_.store(true, std::memory_order_release);
  if (!used_.load(std::memory_order_relaxed)) return;
  if (LentShelf* shelf = LentShelf::existing()) shelf->close_owner(owner_, true);
}

bool idle_pools_waiting() noexcept {
  LentShelf* shelf = LentShelf::existing();
  return shelf != nullptr && shelf->waiting();
}

bool close_idle_pools_for_room() noexcept {
  LentShelf* shelf = LentShelf::existing();
  return shelf != nullptr && shelf->close_all();
}

}  // namespace veltrane::core
