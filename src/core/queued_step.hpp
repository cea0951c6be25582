// A step queued on an io_context with no allocation.
//
// Queueing a handler the ordinary way allocates (the type-erased function,
// the context's operation): when memory is short that throws, and whatever
// the handler was to end stays pending for ever. A QueuedStep is itself the
// operation the context queues, kept ahead inside the object whose step it
// is, so queueing it cannot fail. One step is queued at most once at a time.
#pragma once

#include <cstddef>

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

  // Queues it on `io`. Never allocates, never throws.
  void post(boost::asio::io_context& io) noexcept {
    boost::asio::use_service<boost::asio::detail::io_context_impl>(io).post_immediate_completion(this, false);
  }

 private:
  static void complete_step(void* owner, scheduler_operation* base, const boost::system::error_code&, std::size_t) {
    auto* self = static_cast<QueuedStep*>(base);
    self->run_(self->arg_, owner != nullptr);  // may free *self
  }

  Run run_;
  void* arg_;
};

}  // namespace veltrane::core
