// Connection pools lent to blocking calls.
//
// A blocking call drives its own transfer on its caller's thread, on a pool
// (a multi handle of its own, transport.cpp) that its client lends it for
// that call and takes back afterwards: the pools follow the blocking calls
// in flight, not the threads that ever called. A pool is only ever lent to
// calls of the client that made it (and of that client's sub-APIs): two
// client objects never share a connection.
//
// Given back, a pool waits idle on the process's shelf (idle_shelf.hpp),
// still its client's:
// - the one its client gave back last stays while the client lives, so
//   that a program polling every few seconds or minutes keeps its
//   connections; the others close once idle for `kKeepAlive`;
// - all of them together cost at most a quarter of the process's
//   descriptor limit, the one idle longest closed first;
// - they close when their client goes;
// - a call that finds no descriptor left has them all closed and tries
//   once more: idle connections never make a call fail.
// They are closed on an exchange thread, never on a caller's: a caller's
// thread should not go into libcurl for what is not its call.
//
// Nothing is freed at exit; a forked child starts a shelf of its own and
// never touches its parent's pools.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/transport.hpp"

namespace veltrane::core {

class LentShelf;

// How long an idle pool beyond its client's last one is kept.
inline constexpr std::chrono::seconds kKeepAlive{15};

// A pool lent to one call, and the shelf it goes back to.
struct LentPool {
  std::shared_ptr<Transport::Impl> pool;
  LentShelf* shelf = nullptr;
  explicit operator bool() const noexcept { return pool != nullptr; }
};

// One client's side of the lending.
class PoolLender {
 public:
  PoolLender() noexcept;
  ~PoolLender();  // its idle pools are closed on an exchange thread
  PoolLender(const PoolLender&) = delete;
  PoolLender& operator=(const PoolLender&) = delete;

  // A pool for one call of `client` (whose lender this is): the idle one it
  // gave back last, else a new one. None when it has lent out its share
  // already, or when none can be made: the call then goes by the client's
  // own pool on its exchange thread.
  LentPool borrow(const Transport::Impl& client) noexcept;

  // Back from a call. A pool that is not `reusable` (a transfer may have
  // been left inside it) is closed instead of shelved.
  void give_back(LentPool lent, bool reusable) noexcept;

  // The client is going: its idle pools close now (call on an exchange
  // thread), and any given back later close too.
  void close_idle() noexcept;

 private:
  // A client lends out at most this many pools at once (its concurrency
  // limit keeps it lower for most clients).
  static constexpr int kShare = 8;
  const std::uint64_t owner_;
  std::atomic<int> lent_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> used_{false};
};

// Whether idle lent pools wait on this process's shelf (a hint).
bool idle_pools_waiting() noexcept;

// Closes every idle lent pool of the process, to free their descriptors
// for a call that found none. On an exchange thread it closes them at
// once; elsewhere it waits (bounded) for an exchange thread to do it.
// False when there was none to close.
bool close_idle_pools_for_room() noexcept;

// Made by transport.cpp, which knows the pools.
// A new pool for blocking calls of `client`, with its multi handle made;
// null (errno set) when it cannot be made.
std::shared_ptr<Transport::Impl> make_lent_pool(const Transport::Impl& client) noexcept;
// The descriptors an idle pool holds: its wake-up pair and its connections.
std::size_t pool_descriptors(const Transport::Impl& pool) noexcept;
// Leaves a pool of the parent process alone in a forked child: closing its
// connections would end (or, over TLS, corrupt) the parent's, and what its
// thread left half done cannot be undone here.
void abandon_after_fork(std::shared_ptr<Transport::Impl> pool) noexcept;

}  // namespace veltrane::core
