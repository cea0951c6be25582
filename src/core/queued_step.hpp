// A step queued on an io_context with no allocation.
//
// Queueing a handler the ordinary way allocates (the type-erased function,
// the context's operation): when memory is short that throws, and whatever
// the handler was to end stays pending for ever. A QueuedStep is itself the
// operation the context queues, kept ahead inside the object whose step it
// is, so queueing it cannot fail. One step is queued at most once at a time:
// the context links its operations through the operations themselves, and
// the same one queued twice would cut the queue after it, dropping the
// steps queued behind it. A second post while it is queued is refused.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>

#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/detail/scheduler_operation.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

namespace veltrane::core {

class QueuedStep : public boost::asio::detail::scheduler_operation {
 public:
  // `run(arg, true)` on the context's thread; `run(arg, false)` when the
  // context is destroyed with the step still queued (it must then only let
  // go of what it holds).
  using Run = void (*)(void* arg, bool ran);

  QueuedStep(Run run, void* arg) noexcept : scheduler_operation(&QueuedStep::complete_step), run_(run), arg_(arg) {}
  QueuedStep(const QueuedStep&) = delete;
  QueuedStep& operator=(const QueuedStep&) = delete;

  // Queues it on `io`. Never allocates, never throws. False, doing
  // nothing, when it is queued already (and has not begun to run): it then
  // runs once, as queued the first time.
  //
  // `io` stays alive through the post whatever the caller holds: the step
  // may run, and let go of what kept the context running, before the post
  // has finished waking the context's thread (which happens after the
  // context's lock is released); the context's own count of work, held
  // here until the post is over, keeps its run() from returning meanwhile.
  [[nodiscard]] bool post(boost::asio::io_context& io) noexcept {
    if (queued_.exchange(true, std::memory_order_acq_rel)) return false;
    auto& scheduler = boost::asio::use_service<boost::asio::detail::io_context_impl>(io);
    scheduler.work_started();
    scheduler.post_immediate_completion(this, false);
    scheduler.work_finished();
    return true;
  }

 private:
  static void complete_step(void* owner, scheduler_operation* base, const boost::system::error_code&, std::size_t) {
    auto* self = static_cast<QueuedStep*>(base);
    // Out of the queue: it may be queued again, by its own run as well.
    self->queued_.store(false, std::memory_order_release);
    self->run_(self->arg_, owner != nullptr);  // may free *self
  }

  Run run_;
  void* arg_;
  std::atomic<bool> queued_{false};
};

// A coroutine's wait, whose handler must never be destroyed unrun: Asio
// then queues the coroutine's destruction from the handler's destructor,
// which needs memory too, and the process ends when there is none. The
// handler is type-erased into the waiter while it can still be completed
// with a memory failure, and completed later from the step kept here,
// queued with no allocation. `Derived` is the waiter, held in `queued`
// while its step is queued.
template <class Derived>
struct QueuedWaiter {
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  explicit QueuedWaiter(boost::asio::any_io_executor e) noexcept : ex(std::move(e)) {}

  // On the handler's thread: runs it with `ec`.
  void complete() {
    auto slot = boost::asio::get_associated_cancellation_slot(*handler);
    if (slot.is_connected()) slot.clear();
    Handler h(std::move(*handler));
    handler.reset();
    std::move(h)(ec);
  }

  // The step: completes the handler, unless its context is being destroyed
  // with the step still queued (the handler then goes with it).
  static void run(void* arg, bool ran) {
    std::shared_ptr<Derived> self = std::move(static_cast<QueuedWaiter*>(arg)->queued);
    if (ran) self->complete();
  }
  void run_here() { run(this, true); }

  // (An any_completion_handler is only ever move-constructed: move-assigning
  // one nests it in itself.)
  std::optional<Handler> handler;
  boost::asio::any_io_executor ex;  // the handler's, tracked: its context stays
  QueuedStep step{&QueuedWaiter::run, this};
  std::shared_ptr<Derived> queued;  // keeps the waiter while its step is queued
  boost::system::error_code ec;
};

}  // namespace veltrane::core
