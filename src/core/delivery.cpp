#include "core/delivery.hpp"

#include "core/threads.hpp"

#include <sys/mman.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/require.hpp>

namespace veltrane::core {

namespace asio = boost::asio;

namespace {
// Address space held back for the moment memory runs out (a few MB, never
// touched): delivering an outcome takes a few hundred bytes, and an outcome
// that cannot be delivered must not drop its handler, which would leave
// the call waiting for ever, or, for a coroutine, end the process (Asio
// posts the destruction of a coroutine whose handler is dropped, and that
// post fails too). Given back to the system when a post fails, and taken
// again by a later transfer.
constexpr std::size_t kHeldBack = std::size_t{4} << 20;
std::atomic<void*> g_held_back{nullptr};
}  // namespace

bool give_back_held_memory() noexcept {
  void* p = g_held_back.exchange(nullptr);
  if (p == nullptr) return false;
  ::munmap(p, kHeldBack);
  return true;
}

void hold_back_memory() noexcept {
  if (g_held_back.load(std::memory_order_relaxed) != nullptr) return;
  void* p = ::mmap(nullptr, kHeldBack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  void* none = nullptr;
  if (!g_held_back.compare_exchange_strong(none, p)) ::munmap(p, kHeldBack);
}

Delivery::Delivery(ExchangeHandler h, asio::any_io_executor ex)
    : handler_(std::move(h)), io_(queue_of(ex)) {
  ex_.emplace(asio::require(std::move(ex), asio::execution::blocking.never));
}

asio::cancellation_slot Delivery::cancellation_slot() const noexcept {
  return asio::get_associated_cancellation_slot(handler_);
}

// Runs the handler with its outcome, on the handler's own side.
void Delivery::deliver() {
  // The thread that posted this step may still be inside the post, past
  // queueing it (a context signals its waiting thread last): once the
  // handler runs, its side may destroy the context, so the post must be
  // over first. It is a few instructions away.
  if (poster_ != std::this_thread::get_id())
    while (posting_.load(std::memory_order_acquire)) std::this_thread::yield();
  auto slot = asio::get_associated_cancellation_slot(handler_);
  if (slot.is_connected()) slot.clear();
  ExchangeHandler h(std::move(handler_));
  auto [code, r] = std::move(*pending_);
  pending_.reset();
  // The handler's own work keeps its context going from here.
  ex_.reset();
  std::move(h)(code, std::move(r));
}

// The slot is cleared on the awaiting side, before the handler runs. The
// handler, the outcome and the tracked executor stay here until they are
// taken there, so that:
// - the awaiting side's context outlives this post: the executor, never-
//   blocking already, is handed the step with no copy of it made; the work
//   it tracks ends in the step itself; and the step runs the handler (after
//   which its side may stop and destroy its context: a blocking call's
//   thread ending, a runtime going) only once this thread has left the post;
// - the post cannot fail for want of memory: on an io_context the step is
//   the one kept in the delivery; on another executor, a post that fails
//   drops none of them, and is tried again once the memory held back is
//   given back.
bool Delivery::complete(const std::shared_ptr<Delivery>& self, boost::system::error_code ec,
                        ExchangeResult result) noexcept {
  Delivery& d = *self;
  if (d.claimed_.exchange(true)) return false;
  d.pending_.emplace(ec, std::move(result));
  if (d.io_ != nullptr) {
    d.queued_ = self;
    d.poster_ = std::this_thread::get_id();
    d.posting_.store(true, std::memory_order_relaxed);
    // Refused only were it queued already, which the claim above rules out.
    const bool posted = d.step_.post(*d.io_);
    d.posting_.store(false, std::memory_order_release);
    return posted;
  }
  for (;;) {
    d.poster_ = std::this_thread::get_id();
    d.posting_.store(true, std::memory_order_relaxed);
    try {
      d.ex_->execute([self] { self->deliver(); });
      d.posting_.store(false, std::memory_order_release);
      return true;
    } catch (...) {
      d.posting_.store(false, std::memory_order_release);
      if (give_back_held_memory()) continue;
      d.undelivered_ = self;
      return true;
    }
  }
}

void Delivery::run_step(void* arg, bool ran) {
  std::shared_ptr<Delivery> self = std::move(static_cast<Delivery*>(arg)->queued_);
  // Not run: its context is being destroyed, and the handler with it.
  if (ran) self->deliver();
}

void Delivery::complete_undelivered_here() {
  std::shared_ptr<Delivery> self = std::move(undelivered_);
  if (!self) return;
  self->deliver();
}

}  // namespace veltrane::core
