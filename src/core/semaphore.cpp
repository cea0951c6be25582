#include "core/semaphore.hpp"

#include <algorithm>
#include <new>
#include <optional>

#include "core/delivery.hpp"
#include "core/fork_generation.hpp"
#include "core/queued_step.hpp"
#include "core/threads.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace veltrane::core {

namespace asio = boost::asio;
using Handler = asio::any_completion_handler<AcquireSignature>;

namespace {
// The handler's executor with outstanding work: the awaiting io_context stays
// alive while the waiter is queued.
using TrackedExecutor = asio::any_io_executor;
}  // namespace

struct Semaphore::Waiter {
  explicit Waiter(TrackedExecutor e) noexcept : ex(std::move(e)), io(queue_of(ex)) {}
  std::optional<Handler> handler;
  TrackedExecutor ex;
  // The context ex queues on, when it is an io_context: the step that
  // completes the handler is then queued there as it is (see QueuedStep).
  asio::io_context* io;
  QueuedStep step{&Waiter::run, this};
  std::shared_ptr<Waiter> queued;  // keeps the waiter while its step is queued
  boost::system::error_code ec;
  Permit permit;

  // Completes the handler with ec and permit. Run from the step, never
  // inline where the permit was granted (the granting thread may hold locks
  // and the waiter's coroutine may be anywhere); see also fail_now.
  void complete() {
    auto slot = asio::get_associated_cancellation_slot(*handler);
    if (slot.is_connected()) slot.clear();
    Handler h(std::move(*handler));
    handler.reset();
    std::move(h)(ec, std::move(permit));
  }
  static void run(void* arg, bool ran) {
    std::shared_ptr<Waiter> self = std::move(static_cast<Waiter*>(arg)->queued);
    // Not run: its context is being destroyed, and the handler with it.
    if (ran) self->complete();
  }
};

namespace {
// Completes a waiter's handler here and now with a memory failure: only
// while the wait is being set up, its coroutine suspended and waiting for
// that, and nothing else holding the handler.
void fail_now(Semaphore::Waiter& w) {
  w.permit = Permit();
  w.ec = make_error_code(boost::system::errc::not_enough_memory);
  w.complete();
}

struct CancelWaiter {
  std::weak_ptr<Semaphore> sem;
  std::weak_ptr<Semaphore::Waiter> waiter;
  void operator()(asio::cancellation_type) const;
};
}  // namespace

Semaphore::Semaphore(std::uint64_t permits)
    : available_(permits), capacity_(permits), generation_(fork_generation()) {}

void Semaphore::refresh_locked() {
  const std::uint64_t now = fork_generation();
  if (generation_ == now) return;
  generation_ = now;
  available_ = capacity_;
  // The waiters' handlers belong to the parent's threads: never run nor freed here.
  new (std::nothrow) std::deque<std::shared_ptr<Waiter>>(std::move(queue_));
  queue_.clear();
}

std::shared_ptr<Semaphore> Semaphore::create(std::uint64_t permits) {
  return std::shared_ptr<Semaphore>(new Semaphore(permits));
}

void Permit::release() noexcept {
  if (sem_) {
    auto s = std::move(sem_);
    s->give_back();
  }
}

std::optional<Permit> Semaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  refresh_locked();
  if (available_ == 0 || !queue_.empty()) return std::nullopt;
  --available_;
  return Permit(shared_from_this());
}

std::uint64_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return generation_ == fork_generation() ? available_ : capacity_;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return generation_ == fork_generation() ? queue_.size() : 0;
}

std::shared_ptr<Semaphore::Waiter> Semaphore::make_waiter(asio::any_io_executor ex) {
  return std::make_shared<Waiter>(std::move(ex));
}

void Semaphore::hold(Waiter& w, Handler&& handler) noexcept { w.handler.emplace(std::move(handler)); }

void Semaphore::enqueue(std::shared_ptr<Waiter> w) {
  std::unique_lock lock(mutex_);
  refresh_locked();
  if (available_ > 0 && queue_.empty()) {
    --available_;
    lock.unlock();
    if (!finish(w, {}, Permit(shared_from_this()))) fail_now(*w);
    return;
  }
  auto slot = asio::get_associated_cancellation_slot(*w->handler);
  try {
    // Installed before the waiter becomes visible to a releasing thread, whose
    // completion clears the slot.
    if (slot.is_connected()) slot.template emplace<CancelWaiter>(CancelWaiter{weak_from_this(), w});
    queue_.push_back(w);
  } catch (...) {
    // No memory to wait: the handler is still held, and is told so here.
    if (slot.is_connected()) slot.clear();
    lock.unlock();
    fail_now(*w);
    return;
  }
  lock.unlock();
  pass_on();  // a permit left free by a hand-over that found no memory
}

void Semaphore::give_back() noexcept {
  {
    std::lock_guard lock(mutex_);
    refresh_locked();
    if (available_ < capacity_) ++available_;
  }
  pass_on();
}

void Semaphore::pass_on() noexcept {
  for (;;) {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex_);
      if (available_ == 0 || queue_.empty()) return;
      --available_;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // The permit passes straight to the first waiter.
    if (!hand_over(std::move(next))) return;
  }
}

bool Semaphore::finish(const std::shared_ptr<Waiter>& w, boost::system::error_code ec, Permit permit) noexcept {
  w->ec = ec;
  w->permit = std::move(permit);
  w->queued = w;
  if (w->io != nullptr) {
    // Refused only were it queued already; a waiter leaves the queue, and
    // is finished, once.
    (void)w->step.post(*w->io);
    return true;
  }
  // The handler stays in the waiter until the step runs: a post that fails
  // for want of memory drops nothing, and is tried again once the memory
  // held back for such a moment is given back.
  for (;;) {
    try {
      asio::post(w->ex, [w] { Waiter::run(w.get(), true); });
      return true;
    } catch (...) {
    }
    if (!give_back_held_memory()) break;
  }
  w->queued.reset();
  return false;
}

bool Semaphore::hand_over(std::shared_ptr<Waiter> w) noexcept {
  if (finish(w, {}, Permit(shared_from_this()))) return true;
  // Not even then: the waiter goes back to the head of the queue and its
  // permit is free again, both taken up by the next waiter queued or permit
  // given back.
  w->permit.sem_.reset();
  std::lock_guard lock(mutex_);
  if (available_ < capacity_) ++available_;
  try {
    queue_.push_front(std::move(w));
  } catch (...) {
    // No memory even to queue it again: kept for ever (its handler must not
    // be dropped, which would end its coroutine from a post of its own).
    new (std::nothrow) std::shared_ptr<Waiter>(std::move(w));
  }
  return false;
}

void Semaphore::cancel(const std::shared_ptr<Waiter>& w) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::find(queue_.begin(), queue_.end(), w);
    if (it == queue_.end()) return;  // already granted: the permit is on its way
    queue_.erase(it);
  }
  pass_on();  // it may have stood before a permit left free
  if (!finish(w, asio::error::operation_aborted, Permit())) {
    // Kept for ever, as a hand-over that found no memory.
    new (std::nothrow) std::shared_ptr<Waiter>(w);
  }
}

namespace {
void CancelWaiter::operator()(asio::cancellation_type) const {
  auto s = sem.lock();
  auto w = waiter.lock();
  if (s && w) s->cancel(w);
}
}  // namespace

}  // namespace veltrane::core
