// Counts the forks this process descends from.
//
// After fork() only the forking thread exists in the child: objects made
// before it (a transport and its connections, a semaphore and its permits,
// a lock held by a thread the child does not have) must not be used there
// as they are. Each notes the generation it was made in and, finding
// another, starts afresh. The threads' fork handlers (threads.hpp) begin
// the child's generation.
//
// At the bottom of the core: it includes nothing of it.
#pragma once

#include <cstdint>
#include <mutex>

namespace veltrane::core {

std::uint64_t fork_generation() noexcept;

// The lock under which what belongs to one generation is made afresh in
// the next (a ForkFreshLock, fork_lock.hpp; a generation's shelf or
// handles); itself made afresh with each generation.
std::mutex& fork_renew_mutex() noexcept;

// In a forked child, with the forking thread alone: a new renew lock
// (whoever held the parent's is not in the child), then the next
// generation.
void begin_fork_generation() noexcept;

}  // namespace veltrane::core
