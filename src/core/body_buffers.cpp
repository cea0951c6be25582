#include "core/body_buffers.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace veltrane::core {
namespace {

// Smaller bodies come from the heap's free lists, already mapped.
constexpr std::size_t kMinBytes = std::size_t{128} << 10;
constexpr std::size_t kMaxKept = 16;
// What is kept is a few answers of the usual sizes (lists of a few MB, books
// of a few hundred KB), never the storage of a rare huge one: a body larger
// than kMaxBody is freed, and all that is kept stays within kMaxBytes.
constexpr std::size_t kMaxBody = std::size_t{8} << 20;
constexpr std::size_t kMaxBytes = std::size_t{24} << 20;

struct Kept {
  std::mutex mutex;
  std::array<std::string, kMaxKept> bodies;
  std::size_t count = 0;
  std::size_t bytes = 0;
};

Kept* make_kept() noexcept { return new (std::nothrow) Kept; }

// Never destroyed: bodies may be given back while the process exits.
std::atomic<Kept*> g_kept{make_kept()};

}  // namespace

std::string take_body_buffer(std::size_t bytes) {
  std::string out;
  Kept* k = g_kept.load(std::memory_order_acquire);
  if (bytes >= kMinBytes && k != nullptr) {
    std::lock_guard lock(k->mutex);
    // The smallest kept body that holds it.
    std::size_t best = kMaxKept;
    for (std::size_t i = 0; i < k->count; ++i) {
      const std::size_t cap = k->bodies[i].capacity();
      if (cap >= bytes && (best == kMaxKept || cap < k->bodies[best].capacity())) best = i;
    }
    if (best != kMaxKept) {
      out = std::move(k->bodies[best]);
      k->bytes -= out.capacity();
      k->bodies[best] = std::move(k->bodies[--k->count]);
      k->bodies[k->count] = std::string();
    }
  }
  out.clear();
  out.reserve(bytes);
  return out;
}

namespace {
// The room first taken for an answer of announced length: all of it for
// the usual answers, large ones included (lists of tens of MB). Above the
// C library's largest dynamic mmap threshold (32 MB), so that storage a
// larger answer grows out of goes back to the system whole, and leaves the
// heap's behaviour as it was.
constexpr std::size_t kFirstRoom = std::size_t{64} << 20;

// Hands the memory the allocator holds free back to the system, before a
// smaller room is tried for an answer that did not fit.
void give_back_free_memory() noexcept {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

// Moves `body` into storage of `bytes` (at least its size); its former
// storage is freed. Only storage for a whole answer of announced length
// comes from what is kept: storage that a body grows out of is never kept,
// so that large answers and answers of unknown length leave what is kept
// as they found it.
void move_to(std::string& body, std::size_t bytes, std::size_t declared) {
  std::string next;
  if (bytes == declared) next = take_body_buffer(bytes);
  else next.reserve(bytes);
  next.append(body);
  body = std::move(next);
}
}  // namespace

void make_body_room(std::string& body, std::size_t more, std::size_t declared) {
  const std::size_t cap = body.capacity();
  if (more > body.max_size() - body.size()) throw std::length_error("body too long");
  const std::size_t needed = body.size() + more;
  if (needed <= cap) return;
  // Within the announced length the storage grows eightfold, so that an
  // answer of hundreds of MB is copied once or twice, and a server that
  // announces more than it sends gets room for at most 8 times what it
  // sent (beyond the first room). Without an announced length (or beyond
  // it) the storage doubles, as a string's does, so that what it holds at
  // the end is never much more than the body.
  const bool announced = needed <= declared;
  const std::size_t bound = announced ? declared : body.max_size();
  const std::size_t factor = announced ? 8 : 2;
  const std::size_t first = announced ? kFirstRoom : 0;
  std::size_t want = std::min(bound, std::max({needed, first, cap > bound / factor ? bound : cap * factor}));
  try {
    return move_to(body, want, declared);
  } catch (const std::bad_alloc&) {
  }
  // The allocator may hold memory that is free but not given back to the
  // system: glibc keeps what is freed at the top of a heap up to twice its
  // mmap threshold, which rises (up to 32 MB) each time a block it mapped
  // is freed; the storage an earlier answer grew out of, and that answer's
  // own, are such blocks. That room would be lost to a block mapped afresh
  // (and under a limit on address space, it is what is left): it goes back
  // before smaller steps are tried.
  give_back_free_memory();
  // Smaller steps, down to the bytes that arrived. First halves of the
  // refused step: the first room of an announced length is then still taken
  // at once, as large as memory allows, rather than reached in many small
  // steps whose freed storage scatters the heap (and stays there). Then
  // steps that still grow by a share of what is held, so that the copies
  // stay few.
  std::size_t tried = want;
  auto try_room = [&](std::size_t bytes) {
    bytes = std::min(bound, std::max(needed, bytes));
    if (bytes >= tried) return false;
    tried = bytes;
    try {
      move_to(body, bytes, declared);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  };
  for (std::size_t half = want / 2; half > needed && half / 2 >= cap; half /= 2)
    if (try_room(half)) return;
  for (const std::size_t share : {cap, cap / 2, cap / 4, cap / 8})
    if (try_room(cap + share)) return;
  if (needed < tried) move_to(body, needed, declared);
  else throw std::bad_alloc();
}

void give_body_buffer(std::string&& body) noexcept {
  const std::size_t cap = body.capacity();
  Kept* k = g_kept.load(std::memory_order_acquire);
  if (cap < kMinBytes || cap > kMaxBody || k == nullptr) return;
  std::lock_guard lock(k->mutex);
  // Full: the smallest kept ones make room for a larger one.
  while (k->count == kMaxKept || k->bytes + cap > kMaxBytes) {
    std::size_t smallest = 0;
    for (std::size_t i = 1; i < k->count; ++i)
      if (k->bodies[i].capacity() < k->bodies[smallest].capacity()) smallest = i;
    if (k->count == 0 || k->bodies[smallest].capacity() >= cap) return;
    k->bytes -= k->bodies[smallest].capacity();
    k->bodies[smallest] = std::move(k->bodies[--k->count]);
    k->bodies[k->count] = std::string();
  }
  k->bodies[k->count++] = std::move(body);
  k->bytes += cap;
}

std::size_t kept_body_bytes() noexcept {
  Kept* k = g_kept.load(std::memory_order_acquire);
  if (k == nullptr) return 0;
  std::lock_guard lock(k->mutex);
  return k->bytes;
}

std::size_t kept_body_bytes_limit() noexcept { return kMaxBytes; }

void forget_body_buffers_after_fork() noexcept {
  g_kept.store(make_kept(), std::memory_order_release);
}

}  // namespace veltrane::core
