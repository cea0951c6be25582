// An allocator for scratch vectors that can grow to many megabytes while
// one large answer is read (the stack of array elements): blocks of
// kMappedMin bytes and more are mapped and unmapped here, smaller ones come
// from the general allocator.
//
// glibc maps such blocks itself, but once it has unmapped one of up to
// 32 MB it serves every block below that size from its heaps, and the heap
// of a thread other than the main one keeps what is freed at its top (up to
// twice that size, which malloc_trim does not return). A reading thread
// would then keep the largest answer's scratch for good.
#pragma once

#include <cstddef>
#include <new>

namespace veltrane::json {

namespace detail {
inline constexpr std::size_t kMappedMin = std::size_t{128} << 10;
void* mapped_allocate(std::size_t bytes);
void mapped_free(void* p, std::size_t bytes) noexcept;
}  // namespace detail

template <class T>
struct MappedAllocator {
  using value_type = T;

  MappedAllocator() noexcept = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(detail::mapped_allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { detail::mapped_free(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const MappedAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace veltrane::json
