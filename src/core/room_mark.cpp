/*
 * Counts in one atomic: a reader seeing a new mark also sees writes made before that bump.
 */
#include "core/room_mark.hpp"

#include <atomic>

namespace veltrane::core {

namespace {
std::atomic<std::uint64_t> g_mark{1};
}  // namespace

std::uint64_t room_mark() noexcept { return g_mark.load(std::memory_order_acquire); }
void room_freed() noexcept { g_mark.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace veltrane::core
