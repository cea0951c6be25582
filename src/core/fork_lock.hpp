// A lock that a forked child can always take.
//
// A caller's thread in a blocking call holds some small locks of ours for a
// moment (a client's permits, its pause after a 429, the swap of a fresh
// pool). Our own threads are parked across a fork, but a caller's thread is
// not: if another thread forks at that moment, the child inherits the lock
// held by a thread it does not have, and its first call through that client
// would wait forever. The first use of such a lock in a new fork generation
// makes it afresh instead. Whatever it guards must then be renewed by its
// owner in the same generation (as the permits and the pool are).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

#include "core/fork_generation.hpp"

namespace veltrane::core {

template <class M>
class ForkFreshLock {
 public:
  ForkFreshLock() = default;
  ForkFreshLock(const ForkFreshLock&) = delete;
  ForkFreshLock& operator=(const ForkFreshLock&) = delete;

  void lock() { fresh().lock(); }
  bool try_lock() { return fresh().try_lock(); }
  void unlock() { m_.unlock(); }

  void lock_shared()
    requires requires(M& m) { m.lock_shared(); }
  {
    fresh().lock_shared();
  }
  void unlock_shared()
    requires requires(M& m) { m.unlock_shared(); }
  {
    m_.unlock_shared();
  }

 private:
  M& fresh() {
    const std::uint64_t now = fork_generation();
    if (generation_.load(std::memory_order_acquire) != now) renew(now);
    return m_;
  }
  void renew(std::uint64_t now) {
    std::lock_guard guard(fork_renew_mutex());
    if (generation_.load(std::memory_order_relaxed) == now) return;
    // The old lock may be held by a thread that is not in this process: it
    // is overwritten, never unlocked or destroyed.
    new (&m_) M();
    generation_.store(now, std::memory_order_release);
  }

  std::atomic<std::uint64_t> generation_{fork_generation()};
  M m_;
};

}  // namespace veltrane::core
