// The storage of JSON values: arenas, each a few large chunks that a value
// tree is bumped into and that go back all at once.
//
// A large answer used to be thousands of small blocks, built on one thread
// and freed later on another; glibc then trims and re-faults its heap on
// every answer. Here an answer's value tree lives in one arena, usually one
// chunk sized from the text: building it is pointer bumps, freeing it is a
// reference count reaching zero and a chunk going back to a process-wide
// pool of large chunks (kept warm, handed to the next answer on any thread).
//
// An arena is shared by counting references: the value at the root of a
// tree holds one, a value copied or taken out of the tree holds another,
// and the tree is freed with the last. Values never change once built, so
// sharing is what a copy of a value is.
//
// A build scope (BuildScope) makes one arena the current thread's: every
// value made while it is open goes into it, uncounted, and only the result
// that leaves the scope takes a reference (json/value.hpp has the rules).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

namespace veltrane::json {

class Arena {
 public:
  // A new arena, its first chunk holding at least `bytes`; one reference.
  static Arena* create(std::size_t bytes);
  // An arena that is never freed (tables built once per process).
  static Arena* create_immortal(std::size_t bytes);

  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // `bytes` of storage aligned to 8, for objects that need no destructor.
  void* allocate(std::size_t bytes) {
    bytes = (bytes + 7) & ~std::size_t{7};
    if (static_cast<std::size_t>(end_ - cur_) >= bytes) {
      void* p = cur_;
      cur_ += bytes;
      return p;
    }
    return allocate_slow(bytes);
  }
  template <class T>
  T* allocate_array(std::size_t n) {
    static_assert(alignof(T) <= 8);
    return static_cast<T*>(allocate(n * sizeof(T)));
  }
  // A copy of `s` (not NUL-terminated).
  // (Texts of ids, hashes, links and names are a few dozen bytes: copied
  // in words, the last one overlapping, without a call.)
  const char* copy(std::string_view s) {
    const std::size_t n = s.size();
    char* p = static_cast<char*>(allocate(n));
    const char* src = s.data();
    if (n >= 8 && n <= 256) {
      std::size_t i = 0;
      for (; i + 8 < n; i += 8) __builtin_memcpy(p + i, src + i, 8);
      __builtin_memcpy(p + n - 8, src + n - 8, 8);
    } else if (n != 0) {
      std::memcpy(p, src, n);
    }
    return p;
  }

  void add_ref() noexcept {
    if (!immortal_) refs_.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (immortal_) return;
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy();
  }
  // Keeps `other` alive as long as this arena: takes over one reference to
  // it (values of this arena point into `other`).
  void adopt(Arena* other);

  bool immortal() const noexcept { return immortal_; }

  // Arenas made and not yet freed, immortal ones aside (for tests that
  // check that values let go of what they took).
  static std::size_t live() noexcept;
  // Storage of freed arenas kept for the next ones, and its bound (for tests).
  static std::size_t pooled_bytes() noexcept;
  static std::size_t pooled_bytes_limit() noexcept;

 private:
  struct Chunk;
  struct Dependency;

  Arena(char* cur, char* end, std::size_t chunk_bytes, bool immortal) noexcept
      : cur_(cur), end_(end), next_chunk_(chunk_bytes), immortal_(immortal) {}
  static Arena* make(std::size_t bytes, bool immortal);
  void* allocate_slow(std::size_t bytes);
  void destroy() noexcept;
  void note_touched() noexcept;

  char* cur_;
  char* end_;
  Chunk* chunks_ = nullptr;  // chunks after the first (which holds this header)
  Dependency* deps_ = nullptr;
  std::size_t first_bytes_ = 0;
  std::size_t first_touched_ = 0;  // how far into the first chunk any answer wrote
  std::size_t next_chunk_;  // size of the next chunk asked for
  std::atomic<std::uint32_t> refs_{1};
  bool immortal_;
};

// In a child after fork(): large chunks are taken from a new, empty pool;
// the parent's, whose lock another thread of the parent may have held, is
// left alone.
void forget_chunks_after_fork() noexcept;

// Makes an arena the current thread's for the values built while it is open.
//
// The plain form opens a scope only when none is open (an inner reader or
// writer then builds into the outer one's arena); the arena is made on the
// first allocation, its first chunk sized by `expected_bytes` (0: small).
// The explicit form always makes `arena` current, until it closes.
//
// A value built in a scope is valid while the scope is open; what leaves it
// goes through finish() (json/value.hpp), which gives the outermost scope's
// result its own reference.
class BuildScope {
 public:
  explicit BuildScope(std::size_t expected_bytes = 0) noexcept;
  explicit BuildScope(Arena* arena) noexcept;  // borrowed: the caller keeps it alive
  ~BuildScope();
  BuildScope(const BuildScope&) = delete;
  BuildScope& operator=(const BuildScope&) = delete;

  // Whether this scope opened the thread's build (its result leaves it).
  bool outermost() const noexcept { return opened_; }

  // The arena of the thread's open scope, made on first use; null when no
  // scope is open.
  static Arena* current();

  struct State {
    Arena* arena = nullptr;
    std::size_t expected = 0;
    bool open = false;
    bool owned = false;  // the scope made `arena` and releases it
  };

 private:
  State saved_{};
  bool opened_ = false;
  bool explicit_ = false;
};

}  // namespace veltrane::json
