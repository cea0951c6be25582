#include "core/semaphore.hpp"

#include <algorithm>
#include <new>

#include "core/delivery.hpp"
#include "core/fork_generation.hpp"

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

// Completes on the handler's executor, never inline: the caller may hold locks
// and the waiter's coroutine may be anywhere.
void complete(Handler handler, const TrackedExecutor& ex, boost::system::error_code ec, Permit permit) {
  asio::post(ex, [h = std::move(handler), ec, p = std::move(permit)]() mutable {
    auto slot = asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) slot.clear();
    std::move(h)(ec, std::move(p));
  });
}
}  // namespace

struct Semaphore::Waiter {
  Waiter(Handler h, TrackedExecutor e) : handler(std::move(h)), ex(std::move(e)) {}
  Handler handler;
  TrackedExecutor ex;
};

namespace {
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

void Semaphore::enqueue(Handler handler, asio::any_io_executor ex) {
  std::unique_lock lock(mutex_);
  refresh_locked();
  if (available_ > 0 && queue_.empty()) {
    --available_;
    lock.unlock();
    complete(std::move(handler), ex, {}, Permit(shared_from_this()));
    return;
  }
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto w = std::make_shared<Waiter>(std::move(handler), std::move(ex));
  // Installed before the waiter becomes visible to a releasing thread, whose
  // completion clears the slot.
  if (slot.is_connected()) slot.template emplace<CancelWaiter>(CancelWaiter{weak_from_this(), w});
  queue_.push_back(std::move(w));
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

bool Semaphore::hand_over(std::shared_ptr<Waiter> w) noexcept {
  // The handler stays in the waiter until the step runs: a post that fails
  // for want of memory drops nothing, and is tried again once the memory
  // held back for such a moment is given back.
  for (;;) {
    try {
      asio::post(w->ex, [self = shared_from_this(), w] {
        auto slot = asio::get_associated_cancellation_slot(w->handler);
        if (slot.is_connected()) slot.clear();
        std::move(w->handler)(boost::system::error_code{}, Permit(self));
      });
      return true;
    } catch (...) {
    }
    if (!give_back_held_memory()) break;
  }
  // Not even then: the waiter goes back to the head of the queue and its
  // permit is free again, both taken up by the next waiter queued or permit
  // given back.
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
  complete(std::move(w->handler), w->ex, asio::error::operation_aborted, Permit());
}

namespace {
void CancelWaiter::operator()(asio::cancellation_type) const {
  auto s = sem.lock();
  auto w = waiter.lock();
  if (s && w) s->cancel(w);
}
}  // namespace

}  // namespace veltrane::core
