#include "core/body_buffers.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <new>
#include <utility>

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
