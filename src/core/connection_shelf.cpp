#include "core/connection_shelf.hpp"


#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "core/fork_lock.hpp"
#include "core/idle_shelf.hpp"
#include "core/threads.hpp"

namespace veltrane::core {

namespace asio = boost::asio;

namespace {
std::atomic<ClientId> g_next_client{1};

// What runs after each close task on the shelf's thread (after_idle_closes).
std::atomic<void (*)() noexcept> g_after_closes{nullptr};

// Half the soft descriptor limit, read at each use: a program may raise it
// meanwhile. At the usual 1,024 that is 512 kept connections, about one
// each for a few hundred live clients, with room left for the program's
// own descriptors and the calls in flight.
std::size_t descriptor_budget() noexcept {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return std::size_t{1} << 19;
  return static_cast<std::size_t>(std::min<rlim_t>(rl.rlim_cur, rlim_t{1} << 20) / kIdleShareOfLimit);
}
}  // namespace

// The idle connections of this process (of this fork generation), each its
// client's. Never freed; in a forked child the parent's is left as it is,
// with its connections and its lock, and a fresh one is made (`current`).
class ConnectionShelf {
 public:
  using Shelf = IdleShelf<Connection>;
  using Items = Shelf::Items;

  ConnectionShelf(asio::io_context::executor_type ex, std::uint64_t gen)
      : generation(gen), exchange_(ex), timer_(ex), shelf_(kKeepAlive) {}

  // The shelf of the latest generation that made one.
  static inline std::atomic<ConnectionShelf*> made{nullptr};

  // This generation's shelf, made on first use. Throws when it cannot be
  // made (no memory, no exchange thread).
  static ConnectionShelf& current() {
    const std::uint64_t now = fork_generation();
    ConnectionShelf* s = made.load(std::memory_order_acquire);
    if (s != nullptr && s->generation == now) return *s;
    std::lock_guard lock(fork_renew_mutex());
    s = made.load(std::memory_order_acquire);
    if (s != nullptr && s->generation == now) return *s;
    s = new ConnectionShelf(next_exchange_executor(), now);  // an earlier generation's is left alone
    made.store(s, std::memory_order_release);
    return *s;
  }

  // This generation's shelf if one was made; makes none.
  static ConnectionShelf* existing() noexcept {
    ConnectionShelf* s = made.load(std::memory_order_acquire);
    return s != nullptr && s->generation == fork_generation() ? s : nullptr;
  }

  std::shared_ptr<Connection> take(ClientId client) noexcept {
    std::lock_guard lock(mutex_);
    return shelf_.take(client);
  }

  // Shelves `conn` of `client`, which keeps at most `kept` idle.
  void put(ClientId client, std::shared_ptr<Connection> conn, std::size_t kept) noexcept {
    Items closing;
    bool sweep_due = false;
    const std::size_t cost = conn->descriptors();
    try {
      std::lock_guard lock(mutex_);
      sweep_due =
          shelf_.put(client, std::move(conn), cost, Shelf::Clock::now(), descriptor_budget(), closing, kept);
    } catch (...) {
      // No memory to shelve it, nor to queue anything: closed here after all.
      conn.reset();
      return;
    }
    if (closing.empty() && !sweep_due) return;
    close_on_exchange(std::move(closing), sweep_due);
  }

  // The idle connections of `client`, closed on an exchange thread.
  void close_client(ClientId client) noexcept {
    Items closing;
    try {
      std::lock_guard lock(mutex_);
      shelf_.take_owner(client, closing);
    } catch (...) {
      return;  // no memory: they go by time or by the budget
    }
    close(std::move(closing));
  }

  // Closes `closing` on this shelf's thread: at once when on it. Every idle
  // connection closes there, so that a request for room (room.hpp), queued
  // there too, comes after every close asked for before it.
  void close(Items closing) noexcept {
    if (closing.empty()) return;
    if (exchange_.running_in_this_thread()) return;  // `closing` goes out of scope here
    close_on_exchange(std::move(closing), false);
  }

  // On this shelf's thread: closes every idle connection.
  void close_all_here() noexcept {
    Items closing;
    try {
      std::lock_guard lock(mutex_);
      shelf_.take_all(closing);
    } catch (...) {
      // No memory to list them: they go by time or by the budget.
    }
  }

  const asio::io_context::executor_type& executor() const noexcept { return exchange_; }

  const std::uint64_t generation;

 private:
  void close_on_exchange(Items closing, bool sweep_due) noexcept {
    try {
      queue_on_exchange(exchange_, [this, closing = std::move(closing), sweep_due]() mutable {
        closing.clear();  // closes their connections, here
        if (auto* hook = g_after_closes.load(std::memory_order_acquire)) hook();
        if (sweep_due) sweep();
      });
    } catch (...) {
      // Could not be queued: what was to be closed was closed on the way
      // out; the next connection given back asks for the sweep.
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
};

ConnectionLender::ConnectionLender(std::size_t kept) noexcept
    : id_(g_next_client.fetch_add(1, std::memory_order_relaxed)), kept_(kept) {}

ConnectionLender::~ConnectionLender() {
  if (!used_.load(std::memory_order_relaxed) || closed_.load(std::memory_order_relaxed)) return;
  if (ConnectionShelf* shelf = ConnectionShelf::existing()) shelf->close_client(id_);
}

std::shared_ptr<Connection> ConnectionLender::borrow() noexcept {
  if (closed_.load(std::memory_order_acquire)) {
    errno = 0;
    return nullptr;
  }
  used_.store(true, std::memory_order_relaxed);
  if (ConnectionShelf* shelf = ConnectionShelf::existing())
    if (auto conn = shelf->take(id_)) return conn;
  return Connection::make(id_);
}

void ConnectionLender::give_back(std::shared_ptr<Connection> conn, bool reusable) noexcept {
  if (!conn) return;
  // One made before a fork stays with the parent (never closed here).
  if (conn->generation != fork_generation()) {
    abandon_after_fork(std::move(conn));
    return;
  }
  if (!reusable) {
    conn->abandon(true);
    return;
  }
  ConnectionShelf* shelf = nullptr;
  try {
    shelf = &ConnectionShelf::current();
  } catch (...) {
    return;  // no shelf to be had (memory, no exchange thread): closed here
  }
  if (closed_.load(std::memory_order_acquire)) {
    ConnectionShelf::Items closing;
    try {
      closing.push_back(std::move(conn));
    } catch (...) {
      return;  // no memory: closed here after all
    }
    shelf->close(std::move(closing));
    return;
  }
  shelf->put(id_, std::move(conn), kept_);
}

void ConnectionLender::close_idle() noexcept {
  closed_.store(true, std::memory_order_release);
  if (!used_.load(std::memory_order_relaxed)) return;
  if (ConnectionShelf* shelf = ConnectionShelf::existing()) shelf->close_client(id_);
}

std::optional<asio::io_context::executor_type> room_executor() noexcept {
  try {
    return ConnectionShelf::current().executor();
  } catch (...) {
    return std::nullopt;
  }
}

void close_idle_connections_here() noexcept {
  if (ConnectionShelf* shelf = ConnectionShelf::existing(); shelf != nullptr && shelf->executor().running_in_this_thread())
    shelf->close_all_here();
}

void after_idle_closes(void (*hook)() noexcept) noexcept { g_after_closes.store(hook, std::memory_order_release); }

void abandon_after_fork(std::shared_ptr<Connection> conn) noexcept {
  if (conn) new (std::nothrow) std::shared_ptr<Connection>(std::move(conn));
}

}  // namespace veltrane::core
