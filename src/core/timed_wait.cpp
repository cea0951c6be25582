#include "core/timed_wait.hpp"

#include <atomic>
#include <memory>
#include <new>
#include <optional>
#include <tuple>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/errc.hpp>
#include <boost/system/system_error.hpp>

#include "core/queued_step.hpp"
#include "core/threads.hpp"

namespace veltrane::core {

namespace asio = boost::asio;

namespace {

using WaitSignature = void(boost::system::error_code);

// A coroutine waiting for a timer. Handed to the timer as it is, its
// handler would be destroyed unrun when memory is short: the timer's own
// steps (its operation, its cancellation, its queue) allocate after taking
// it. So the timer is handed a step that only refers to this waiter, and
// whatever fails while the wait is set up completes the handler at once
// with a memory failure.
struct TimedWaiter : QueuedWaiter<TimedWaiter>, std::enable_shared_from_this<TimedWaiter> {
  TimedWaiter(asio::any_io_executor e, asio::io_context& c) noexcept : QueuedWaiter(std::move(e)), io(c) {}

  // Ends the wait with `e`, unless it ended already (the timer and a
  // cancellation race). From any thread.
  void end(boost::system::error_code e) noexcept {
    if (claimed.exchange(true, std::memory_order_acq_rel)) return;
    ec = e;
    queued = shared_from_this();
    (void)step.post(io);  // the claim above: queued at most once
  }

  asio::io_context& io;  // the context ex queues on
  std::atomic<bool> claimed{false};
};

struct InitiateTimedWait {
  template <class Handler>
  void operator()(Handler handler, asio::steady_timer* timer) const {
    asio::any_io_executor ex =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    asio::io_context* io = queue_of(ex);
    if (io == nullptr) {
      // Not an io_context (none of the module's): the timer's own wait.
      timer->async_wait(std::move(handler));
      return;
    }
    std::shared_ptr<TimedWaiter> w;
    try {
      w = std::make_shared<TimedWaiter>(std::move(ex), *io);
      // Type-erased from a reference: allocated before anything is moved,
      // so the handler is still whole if that throws.
      w->handler.emplace(TimedWaiter::Handler(std::move(handler)));
    } catch (const std::bad_alloc&) {
      std::move(handler)(make_error_code(boost::system::errc::not_enough_memory));
      return;
    }
    try {
      // The coroutine's cancellation reaches the timer's wait, which then
      // ends with operation_aborted. (The type-erased handler's own slot:
      // it forwards from the coroutine's, which it occupies.)
      timer->async_wait(asio::bind_cancellation_slot(asio::get_associated_cancellation_slot(*w->handler),
                                                     [w](boost::system::error_code ec) { w->end(ec); }));
    } catch (...) {
      // Not armed: nothing else holds the handler, completed here.
      w->claimed.store(true, std::memory_order_relaxed);
      w->ec = make_error_code(boost::system::errc::not_enough_memory);
      w->complete();
    }
  }
};

}  // namespace

asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point when) {
  std::optional<asio::any_io_executor> where;
  if (on_caller_context()) {
    try {
      where.emplace(next_exchange_executor());
    } catch (...) {
      // No exchange thread to be had: the caller's own context waits.
    }
  }
  if (!where) where.emplace(co_await asio::this_coro::executor);
  // The completion goes to this coroutine's own executor, whichever
  // context's reactor the timer waits in.
  asio::steady_timer timer(*where, when);
  auto token = asio::as_tuple(asio::use_awaitable);
  std::tuple<boost::system::error_code> waited =
      co_await asio::async_initiate<decltype(token), WaitSignature>(InitiateTimedWait{}, token, &timer);
  const boost::system::error_code ec = std::get<0>(waited);
  // No memory to wait with: a memory failure like any other of the request.
  if (ec == boost::system::errc::not_enough_memory) throw std::bad_alloc();
  if (ec) throw boost::system::system_error(ec);
}

}  // namespace veltrane::core
