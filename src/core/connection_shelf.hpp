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
// - the one its client gave back last stays while the client lives, so
//   that a program polling every few seconds or minutes keeps its
//   connection; the others close once idle for `kKeepAlive`;
// - all of them together hold at most half of the process's descriptor
//   limit, the one idle longest closed first;
// - they close when their client goes;
// - a call that finds no descriptor left has them all closed and tries
//   once more: idle connections never make a call fail.
// They are closed on an exchange thread, never on a caller's: a caller's
// thread should not go into libcurl for what is not its call.
//
// Nothing is freed at exit; a forked child starts a shelf of its own and
// never touches its parent's connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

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
  ConnectionLender() noexcept;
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
  std::atomic<bool> closed_{false};
  std::atomic<bool> used_{false};
};

// Whether idle connections wait on this process's shelf (a hint).
bool idle_connections_waiting() noexcept;

// Closes every idle connection of the process, to free their descriptors
// for a call that found none. On an exchange thread it closes them at
// once; elsewhere it waits (bounded) for an exchange thread to do it. True
// when some were closed, or when that thread could not tell in time (the
// call then tries again all the same); false when there was none.
bool close_idle_connections_for_room() noexcept;

// Leaves a connection of the parent process alone in a forked child:
// closing it would end (or, over TLS, corrupt) the parent's connection.
void abandon_after_fork(std::shared_ptr<Connection> conn) noexcept;

}  // namespace veltrane::core
