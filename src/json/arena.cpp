#include "json/arena.hpp"
#include "json/mapped.hpp"
#include "json/static_tls.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <mutex>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

namespace veltrane::json {

namespace {

// ---- Chunks ------------------------------------------------------------------------
// Small chunks (the values writers make one at a time) come from the general
// allocator, which keeps them per thread. Large chunks (answers) are sized
// in powers of two and, when freed, kept in a process-wide pool up to
// kPoolBytes in all, so that the next answer, on whatever thread, takes
// memory that is already mapped instead of making the heap grow and shrink.
// The pool holds a few answers of the usual sizes; chunks larger than
// kPoolMaxChunk, or beyond kPoolBytes, go back to the system.
//
// Chunks of kMapMin and more are mapped and unmapped here rather than by the
// general allocator: glibc, once it has unmapped a block of up to 32 MB,
// serves blocks below that size from its heaps from then on, and those keep
// what is freed at their top (up to twice that size per heap, which
// malloc_trim does not return for the heaps of other threads than the main
// one). A huge answer's chunks would then stay with the process.
//
// What makes a kept chunk worth keeping is the pages answers wrote to (they
// need not fault again); the rest of a chunk sized from an answer's text is
// often never written. A mapped chunk therefore goes into the pool cut back
// to the pages written to, and is mapped out to its size again when taken:
// the pool holds no more address space than memory, and a process that
// dropped thousands of answers does not keep gigabytes mapped for them.

constexpr std::size_t kSmallChunk = 512;
constexpr std::size_t kPoolMin = std::size_t{64} << 10;
constexpr std::size_t kPoolMaxChunk = std::size_t{8} << 20;
constexpr std::size_t kPoolBytes = std::size_t{24} << 20;
constexpr std::size_t kMaxGrowth = std::size_t{32} << 20;
constexpr std::size_t kMapMin = std::size_t{1} << 20;
constexpr int kMinShift = std::countr_zero(kPoolMin);
constexpr int kClasses = std::countr_zero(kPoolMaxChunk) - kMinShift + 1;

// Under AddressSanitizer every chunk comes from the allocator, whose leak
// check then still sees them.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMapLarge = false;
#else
constexpr bool kMapLarge = true;
#endif

// A block of `threshold` bytes or more is mapped and unmapped here, never
// by the general allocator (see kMapMin); smaller ones come from it.
void* map_or_new(std::size_t size, std::size_t threshold) {
  if (kMapLarge && size >= threshold) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }
  return ::operator new(size);
}

void unmap_or_delete(void* p, std::size_t size, std::size_t threshold) noexcept {
  if (kMapLarge && size >= threshold)
    ::munmap(p, size);
  else
    ::operator delete(p);
}

void* new_chunk(std::size_t size) { return map_or_new(size, kMapMin); }
void delete_chunk(void* chunk, std::size_t size) noexcept { unmap_or_delete(chunk, size, kMapMin); }

struct FreeChunk {
  FreeChunk* next;
  std::size_t touched;
  std::size_t mapped;  // how much of it is mapped (from its start)
};

struct Pool {
  std::mutex mutex;
  FreeChunk* head[kClasses] = {};
  std::size_t bytes = 0;
};

// Never destroyed: arenas may be freed during exit.
std::atomic<Pool*> g_pool{new Pool};

Pool& pool() { return *g_pool.load(std::memory_order_acquire); }

// The size a chunk of at least `bytes` is given.
std::size_t chunk_size(std::size_t bytes) noexcept {
  if (bytes < kPoolMin) return std::max(bytes, kSmallChunk);
  return std::bit_ceil(bytes);
}

// The system's page size, in which mappings are made, cut and moved (4 KB
// on most systems, 16 or 64 KB on some). Read on first use without a
// guarded static: chunks are taken on callers' threads, and a fork from
// another thread could catch such a guard half taken. Every thread that
// reads it stores the same value.
std::atomic<std::size_t> g_page{0};

std::size_t page_size() noexcept {
  std::size_t page = g_page.load(std::memory_order_relaxed);
  if (page == 0) {
    const long n = ::sysconf(_SC_PAGESIZE);
    page = n > 0 ? static_cast<std::size_t>(n) : 4096;
    g_page.store(page, std::memory_order_relaxed);
  }
  return page;
}

bool mapped_here(std::size_t size) noexcept { return kMapLarge && size >= kMapMin; }

// What of a chunk stays mapped in the pool: the pages an answer ever wrote
// to, for a chunk mapped here (an answer of records leaves most of a chunk
// sized from its text unwritten); the whole chunk for one from the allocator.
std::size_t kept_bytes(std::size_t size, std::size_t touched) noexcept {
  // A chunk mapped here is a power of two of at least kMapMin: a whole
  // number of pages, as every page size is a power of two.
  const std::size_t page = page_size();
  if (!mapped_here(size) || page >= size) return size;
  const std::size_t written = (touched + page - 1) & ~(page - 1);
  return std::clamp(written, page, size);
}

// What a chunk of the pool counts for against kPoolBytes: what it keeps, and
// never less than kPoolMin, which also bounds how many chunks (mappings) the
// pool holds.
std::size_t held_bytes(std::size_t size, std::size_t touched) noexcept {
  return std::max(kept_bytes(size, touched), kPoolMin);
}

// A chunk of `size`, and how far into it earlier answers wrote (0: fresh).
void* take_chunk(std::size_t size, std::size_t& touched) {
  touched = 0;
  if (size >= kPoolMin && size <= kPoolMaxChunk) {
    const int k = std::countr_zero(size) - kMinShift;
    FreeChunk* c = nullptr;
    {
      Pool& p = pool();
      std::lock_guard lock(p.mutex);
      c = p.head[k];
      if (c != nullptr) {
        p.head[k] = c->next;
        p.bytes -= held_bytes(size, c->touched);
      }
    }
    if (c != nullptr) {
      const std::size_t written = c->touched;
      const std::size_t mapped = c->mapped;
      if (mapped == size) {
        touched = written;
        return c;
      }
      // Mapped out to its size again; the pages written to move with it (if
      // it cannot grow where it is), still in memory.
      void* grown = ::mremap(c, mapped, size, MREMAP_MAYMOVE);
      if (grown != MAP_FAILED) {
        touched = written;
        return grown;
      }
      ::munmap(c, mapped);
    }
  }
  return new_chunk(size);
}

void give_chunk(void* chunk, std::size_t size, std::size_t touched) noexcept {
  if (size >= kPoolMin && size <= kPoolMaxChunk) {
    const int k = std::countr_zero(size) - kMinShift;
    const std::size_t kept = kept_bytes(size, touched);
    // The pages never written to hold no memory, but address space: they go.
    if (kept < size) ::munmap(static_cast<char*>(chunk) + kept, size - kept);
    {
      Pool& p = pool();
      std::lock_guard lock(p.mutex);
      const std::size_t held = held_bytes(size, touched);
      if (p.bytes + held <= kPoolBytes) {
        auto* c = static_cast<FreeChunk*>(chunk);
        c->next = p.head[k];
        c->touched = touched;
        c->mapped = kept;
        p.head[k] = c;
        p.bytes += held;
        return;
      }
    }
    if (kept < size) return (void)::munmap(chunk, kept);
  }
  delete_chunk(chunk, size);
}

constexpr std::size_t align8(std::size_t n) noexcept { return (n + 7) & ~std::size_t{7}; }

// ---- Build scopes --------------------------------------------------------------------

constinit VELTRANE_STATIC_TLS thread_local BuildScope::State t_scope{};

std::atomic<std::size_t> g_live{0};

}  // namespace

struct Arena::Chunk {
  Chunk* next;
  std::size_t bytes;
  std::size_t touched;  // how far into it any answer wrote, as far as known
};

struct Arena::Dependency {
  Arena* arena;
  Dependency* next;
};

Arena* Arena::make(std::size_t bytes, bool immortal) {
  const std::size_t header = align8(sizeof(Arena));
  const std::size_t size = chunk_size(header + align8(bytes));
  std::size_t touched = 0;
  char* block = static_cast<char*>(take_chunk(size, touched));
  auto* a = ::new (block) Arena(block + header, block + size, std::max(size, std::size_t{4096}), immortal);
  a->first_bytes_ = size;
  a->first_touched_ = touched;
  if (!immortal) g_live.fetch_add(1, std::memory_order_relaxed);
  return a;
}

void forget_chunks_after_fork() noexcept {
  // The parent's pool stays as it was: a thread that is gone may hold its lock.
  if (auto* p = new (std::nothrow) Pool) g_pool.store(p, std::memory_order_release);
}

std::size_t Arena::pooled_bytes() noexcept {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  return p.bytes;
}

std::size_t Arena::pooled_bytes_limit() noexcept { return kPoolBytes; }

std::size_t Arena::live() noexcept { return g_live.load(std::memory_order_relaxed); }

Arena* Arena::create(std::size_t bytes) { return make(bytes, false); }
Arena* Arena::create_immortal(std::size_t bytes) { return make(bytes, true); }

void* Arena::allocate_slow(std::size_t bytes) {
  const std::size_t header = align8(sizeof(Chunk));
  const std::size_t size = chunk_size(std::max(next_chunk_, header + bytes));
  std::size_t touched = 0;
  char* block = static_cast<char*>(take_chunk(size, touched));
  note_touched();
  auto* c = ::new (block) Chunk{chunks_, size, touched};
  chunks_ = c;
  // Each chunk at least doubles the arena, up to a bound.
  next_chunk_ = std::min(size * 2, kMaxGrowth);
  cur_ = block + header + bytes;
  end_ = block + size;
  return block + header;
}

void Arena::note_touched() noexcept {
  // The chunk being bumped into is the newest one (the first while there is
  // no other); each older one was noted when the next one was taken.
  if (chunks_ != nullptr) {
    const auto used = static_cast<std::size_t>(cur_ - reinterpret_cast<char*>(chunks_));
    chunks_->touched = std::max(chunks_->touched, used);
  } else {
    const auto used = static_cast<std::size_t>(cur_ - reinterpret_cast<char*>(this));
    first_touched_ = std::max(first_touched_, used);
  }
}

void Arena::adopt(Arena* other) {
  if (other == nullptr || other == this) {
    if (other == this) release();  // the reference is ours already
    return;
  }
  if (other->immortal_) return;
  auto* d = static_cast<Dependency*>(allocate(sizeof(Dependency)));
  d->arena = other;
  d->next = deps_;
  deps_ = d;
}

void Arena::destroy() noexcept {
  // Dependencies live in this arena's storage: read each before it goes.
  for (Dependency* d = deps_; d != nullptr;) {
    Dependency* next = d->next;
    d->arena->release();
    d = next;
  }
  note_touched();
  for (Chunk* c = chunks_; c != nullptr;) {
    Chunk* next = c->next;
    give_chunk(c, c->bytes, c->touched);
    c = next;
  }
  const std::size_t first = first_bytes_;
  const std::size_t first_touched = first_touched_;
  this->~Arena();
  give_chunk(this, first, first_touched);
  g_live.fetch_sub(1, std::memory_order_relaxed);
}

// ---- BuildScope ----------------------------------------------------------------------

BuildScope::BuildScope(std::size_t expected_bytes) noexcept {
  State& s = t_scope;
  if (s.open) return;  // inside another scope: build into its arena
  s = State{nullptr, expected_bytes, true, true};
  opened_ = true;
}

BuildScope::BuildScope(Arena* arena) noexcept : saved_(t_scope), explicit_(true) {
  t_scope = State{arena, 0, true, false};
}

BuildScope::~BuildScope() {
  State& s = t_scope;
  if (explicit_) {
    s = saved_;
    return;
  }
  if (!opened_) return;
  if (s.arena != nullptr && s.owned) s.arena->release();
  s = State{};
}

Arena* BuildScope::current() {
  State& s = t_scope;
  if (!s.open) return nullptr;
  if (s.arena == nullptr) s.arena = Arena::create(s.expected);
  return s.arena;
}

namespace detail {

void* mapped_allocate(std::size_t bytes) { return map_or_new(bytes, kMappedMin); }
void mapped_free(void* p, std::size_t bytes) noexcept { unmap_or_delete(p, bytes, kMappedMin); }

}  // namespace detail

}  // namespace veltrane::json
