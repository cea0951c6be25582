// Kept connections, lent to calls and shelved between them.
//
// Every call, blocking or awaited, goes by one of its client's kept
// connections (connection.hpp), lent to it alone for the call and given
// back afterwards: a client has as many as it had calls in flight at once,
// and a connection is only ever lent to calls of the client that made it
// (and of that client's sub-APIs). Two client objects never share one.
//
// Given back, a connection waits idle on the process's shelf
// (idle_shelf.hpp), still its client's:
// - a client keeps at most its `pool_size` idle (0: none, every connection
//   closes after its call);
// - the one its client gave back last stays while the client lives, so
//   that a program polling every few seconds or minutes keeps its
//   connection; the others close once idle for `kKeepAlive`;
// - all of them together hold at most half of the process's descriptor
//   limit, the one idle longest closed first;
// - they close when their client goes;
// - a call refused a descriptor has them all closed and goes once more
//   (room.hpp): idle connections never make a call fail.
// They close on the shelf's own exchange thread, one thread for them all,
// so that a request for room comes after every close asked for before it.
// A connection that a call leaves unusable, or that cannot reach the
// shelf, closes where its call ended.
//
// Nothing is freed at exit; a forked child starts a shelf of its own and
// never touches its parent's connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "core/connection.hpp"

namespace veltrane::core {

class ConnectionShelf;

// How long an idle connection beyond its client's last one is kept.
inline constexpr std::chrono::seconds kKeepAlive{15};

// The idle connections of the whole process hold at most this share of
// the soft descriptor limit.
inline constexpr std::size_t kIdleShareOfLimit = 2;  // one half

// One client's side of the lending.
class ConnectionLender {
 public:
  // Its client keeps at most `kept` idle connections.
  explicit ConnectionLender(std::size_t kept) noexcept;
  ~ConnectionLender();  // its idle connections are closed on an exchange thread
  ConnectionLender(const ConnectionLender&) = delete;
  ConnectionLender& operator=(const ConnectionLender&) = delete;

  ClientId id() const noexcept { return id_; }

  // A connection for one call: the idle one given back last, else a new
  // one. Null (errno set) when none can be made, or when the client is
  // closed (errno 0).
  std::shared_ptr<Connection> borrow() noexcept;

  // Back from a call. One that is not `reusable` (its transfer was left
  // inside a broken multi handle) is abandoned instead.
  void give_back(std::shared_ptr<Connection> conn, bool reusable) noexcept;

  // The client is going: its idle connections close now (on an exchange
  // thread), and any given back later close too.
  void close_idle() noexcept;
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

 private:
  const ClientId id_;
  const std::size_t kept_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> used_{false};
};

// The thread that closes idle connections and makes room (room.hpp),
// made with the shelf on first use; nothing when it cannot be had.
std::optional<boost::asio::io_context::executor_type> room_executor() noexcept;

// On that thread: closes every idle connection of the process (elsewhere,
// nothing).
void close_idle_connections_here() noexcept;

// Has `hook` run on that thread after each task that closes connections
// there (the room asks, room.hpp, so that a call waiting for room need not
// wait for every close queued before its request). Until it is set,
// nothing runs; it stays set, a forked child's too.
void after_idle_closes(void (*hook)() noexcept) noexcept;

// Leaves a connection of the parent process alone in a forked child:
// closing it would end (or, over TLS, corrupt) the parent's connection.
void abandon_after_fork(std::shared_ptr<Connection> conn) noexcept;

}  // namespace veltrane::core
