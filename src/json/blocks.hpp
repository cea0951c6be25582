// Small blocks for the parts of JSON values: object members and short arrays.
//
// A large answer becomes thousands of small objects, one block of members
// each, built on a worker and freed later, often on another worker. Through
// the general allocator that is two locked operations per object, and the
// workers that decode answers contend for the same locks. Blocks of up to
// kMaxBlock bytes are instead kept on lists of the thread that frees them
// and handed out again by the next value built there (the blocks are still
// in that processor's cache then). A thread keeps at most what it has built
// itself, and never more than kThreadCache bytes. Larger blocks go to the
// general allocator.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

namespace veltrane::json {

namespace detail {
inline constexpr std::size_t kMaxBlock = 256;
inline constexpr std::size_t kThreadCache = std::size_t{4} << 20;

// A block of at least `bytes` (1 to kMaxBlock) bytes, aligned for any type.
void* take_block(std::size_t bytes);
// Gives back a block that take_block returned for the same `bytes`; any thread.
void give_block(void* p, std::size_t bytes) noexcept;
}  // namespace detail

// The allocator of the value's containers. Stateless: every instance can
// free what any other allocated, on any thread.
template <class T>
struct BlockAllocator {
  using value_type = T;
  using is_always_equal = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;

  BlockAllocator() noexcept = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n <= detail::kMaxBlock / sizeof(T))
      return static_cast<T*>(detail::take_block(n * sizeof(T)));
    return std::allocator<T>{}.allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n <= detail::kMaxBlock / sizeof(T))
      detail::give_block(p, n * sizeof(T));
    else
      std::allocator<T>{}.deallocate(p, n);
  }

  template <class U>
  friend bool operator==(const BlockAllocator&, const BlockAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace veltrane::json
