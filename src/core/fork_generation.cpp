#include "core/fork_generation.hpp"

#include <atomic>
#include <new>

namespace veltrane::core {

namespace {
// Replaced (not unlocked) in a forked child: whoever held it there is gone.
// The first one is made with the program's static data, before any code
// runs.
constinit std::mutex g_first_renew_mutex;
constinit std::atomic<std::mutex*> g_renew_mutex{&g_first_renew_mutex};
constinit std::atomic<std::uint64_t> g_generation{0};
}  // namespace

std::uint64_t fork_generation() noexcept { return g_generation.load(std::memory_order_acquire); }

std::mutex& fork_renew_mutex() noexcept { return *g_renew_mutex.load(std::memory_order_acquire); }

void begin_fork_generation() noexcept {
  if (auto* m = new (std::nothrow) std::mutex) g_renew_mutex.store(m, std::memory_order_release);
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace veltrane::core
