#include "json/blocks.hpp"

#include <algorithm>
#include <cstdint>

namespace veltrane::json::detail {

namespace {

// Sizes in steps of 16 bytes: class k holds blocks of 16 * (k + 1) bytes.
constexpr std::size_t kStep = 16;
constexpr std::size_t kClasses = kMaxBlock / kStep;
static_assert(alignof(std::max_align_t) <= kStep);

inline std::size_t block_size(std::size_t k) noexcept { return (k + 1) * kStep; }
inline std::size_t class_of(std::size_t bytes) noexcept { return (bytes - 1) / kStep; }

struct FreeBlock {
  FreeBlock* next;
};

// Plain data, so that it stays usable while the thread's other locals are
// destroyed at its exit.
struct Cache {
  FreeBlock* head[kClasses];
  std::size_t bytes;  // held in all lists
  std::size_t built;  // bytes this thread has taken, up to kThreadCache
  bool live;          // the exit hook below is armed
  bool closed;        // the thread is exiting: keep nothing more
};
constinit thread_local Cache t_cache{};

// Frees what the thread still holds when it exits.
struct CacheCloser {
  ~CacheCloser() {
    Cache& c = t_cache;
    c.live = false;
    c.closed = true;
    for (FreeBlock*& head : c.head) {
      while (head != nullptr) {
        FreeBlock* next = head->next;
        ::operator delete(head);
        head = next;
      }
    }
    c.bytes = 0;
  }
};

}  // namespace

void* take_block(std::size_t bytes) {
  const std::size_t k = class_of(bytes);
  Cache& c = t_cache;
  if (FreeBlock* b = c.head[k]) {
    c.head[k] = b->next;
    c.bytes -= block_size(k);
    return b;
  }
  c.built = std::min(c.built + block_size(k), kThreadCache);
  return ::operator new(block_size(k));
}

void give_block(void* p, std::size_t bytes) noexcept {
  const std::size_t k = class_of(bytes);
  Cache& c = t_cache;
  // A thread keeps no more than it builds: one that only frees values made
  // elsewhere (a Python thread dropping small records) keeps nothing.
  if (c.bytes + block_size(k) > c.built) {
    ::operator delete(p);
    return;
  }
  if (!c.live) {
    if (c.closed) {
      ::operator delete(p);
      return;
    }
    static thread_local CacheCloser closer;  // armed on first use
    c.live = true;
  }
  auto* b = static_cast<FreeBlock*>(p);
  b->next = c.head[k];
  c.head[k] = b;
  c.bytes += block_size(k);
}

}  // namespace veltrane::json::detail
