#include "data/v2/walk.hpp"

#include <new>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/errc.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "core/queued_step.hpp"
#include "core/threads.hpp"
#include "core/transport.hpp"

namespace veltrane::data::v2 {

namespace asio = boost::asio;
using WaitSignature = void(boost::system::error_code);
using WaitHandler = asio::any_completion_handler<WaitSignature>;

namespace {

// A caller waiting for a step's result (see core::QueuedWaiter).
struct Waiter : core::QueuedWaiter<Waiter> {
  Waiter(asio::any_io_executor e) noexcept : QueuedWaiter(std::move(e)), io(core::queue_of(ex)) {}

  asio::io_context* io;  // the context ex queues on, when it is one
};

// Wakes a waiter on its own executor, never inline: the caller may hold the
// walk's mutex, and the waiter may be on another thread. Once per waiter.
void wake(const std::shared_ptr<Waiter>& w, boost::system::error_code ec) noexcept {
  w->ec = ec;
  w->queued = w;
  if (w->io != nullptr) {
    // Refused only were it queued already; a waiter is woken once.
    (void)w->step.post(*w->io);
    return;
  }
  try {
    asio::post(w->ex, [w] { w->run_here(); });
  } catch (...) {
    // Not an io_context (none of the module's) and no memory to post: kept
    // for ever rather than drop the coroutine's handler.
    new (std::nothrow) std::shared_ptr<Waiter>(w);
  }
}

}  // namespace

struct PageWalk::Step {
  core::Request outgoing;
  std::optional<std::string> sent_cursor;

  // Set once, under the walk's mutex, when the step has its result.
  bool done = false;
  WalkStep result;
  std::exception_ptr failure;

  // The one caller waiting for the result, if any.
  std::uint64_t waiter = 0;
  std::shared_ptr<Waiter> waiting;

  Step(core::Request r, std::optional<std::string> c) : outgoing(std::move(r)), sent_cursor(std::move(c)) {}
};

struct WalkAccess {
  struct CancelWait {
    std::weak_ptr<PageWalk> walk;
    std::uint64_t waiter;
    void operator()(asio::cancellation_type) const {
      if (auto w = walk.lock()) cancel_wait(*w, waiter);
    }
  };

  // Withdraws a waiter that gave up; the step goes on.
  static void cancel_wait(PageWalk& walk, std::uint64_t waiter) {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lock(walk.mutex_);
      const std::shared_ptr<PageWalk::Step>& step = walk.step_;
      if (!step || step->waiter != waiter || !step->waiting) return;  // already woken
      w = std::move(step->waiting);
      step->waiting.reset();
    }
    wake(w, asio::error::operation_aborted);
  }

  static void wait_for(PageWalk& walk, const std::shared_ptr<PageWalk::Step>& step, std::shared_ptr<Waiter> w) {
    std::unique_lock lock(walk.mutex_);
    if (step->done) {
      lock.unlock();
      wake(w, {});
      return;
    }
    const std::uint64_t id = ++walk.waiters_;
    auto slot = asio::get_associated_cancellation_slot(*w->handler);
    try {
      // Installed before the waiter becomes visible to the finishing step,
      // whose completion clears the slot.
      if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{walk.weak_from_this(), id});
    } catch (...) {
      // No memory to wait: the caller is told so here and now (its
      // coroutine waits for this very completion); the step goes on.
      lock.unlock();
      w->ec = make_error_code(boost::system::errc::not_enough_memory);
      w->complete();
      return;
    }
    step->waiter = id;
    step->waiting = std::move(w);
  }

  template <class Token>
  static auto async_wait(std::shared_ptr<PageWalk> walk, std::shared_ptr<PageWalk::Step> step,
                         Token&& token) {
    return asio::async_initiate<Token, WaitSignature>(
        [](auto handler, std::shared_ptr<PageWalk> walk, std::shared_ptr<PageWalk::Step> step) {
          std::shared_ptr<Waiter> w;
          try {
            w = std::make_shared<Waiter>(asio::prefer(asio::get_associated_executor(handler),
                                                      asio::execution::outstanding_work.tracked));
            // Type-erased from a reference: allocated before anything is
            // moved, so the handler is still whole if that throws.
            w->handler.emplace(WaitHandler(std::move(handler)));
          } catch (const std::bad_alloc&) {
            std::move(handler)(make_error_code(boost::system::errc::not_enough_memory));
            return;
          }
          wait_for(*walk, step, std::move(w));
        },
        token, std::move(walk), std::move(step));
  }

  // Moves the walk past the page (or ends it) and keeps the step's result
  // for whoever takes it; wakes the waiter, if there is one.
  static void finish(PageWalk& walk, PageWalk::Step& step,
                     std::expected<PageValue, DataError> sent, std::exception_ptr failure) {
    std::shared_ptr<Waiter> waiting;
    std::optional<core::Request> released;  // destroyed after the lock is let go
    {
      std::lock_guard lock(walk.mutex_);
      if (failure) {
        step.failure = failure;
        walk.state_ = PageWalk::State::Over;
        released = std::move(walk.stored_);
      } else if (!sent) {
        step.result = std::unexpected(std::move(sent.error()));
        walk.state_ = PageWalk::State::Over;
        released = std::move(walk.stored_);
      } else if (!sent->next_cursor) {
        step.result = std::optional<PageValue>(std::move(*sent));
        walk.state_ = PageWalk::State::Finished;
        released = std::move(walk.stored_);
      } else if (step.sent_cursor && *sent->next_cursor == *step.sent_cursor) {
        // The service sent back the cursor it was given: following it would
        // fetch the same page for ever.
        step.result = std::unexpected(pagination_repeated_cursor(*sent->next_cursor));
        walk.state_ = PageWalk::State::Over;
        released = std::move(walk.stored_);
      } else {
        walk.cursor_ = *sent->next_cursor;
        step.result = std::optional<PageValue>(std::move(*sent));
        walk.state_ = PageWalk::State::Ready;
      }
      if (walk.state_ != PageWalk::State::Ready) {
        walk.stored_.reset();
        walk.cursor_.reset();
      }
      step.done = true;
      waiting = std::move(step.waiting);
      step.waiting.reset();
    }
    if (waiting) wake(waiting, {});
  }

  // In a forked child, a step the parent had in flight runs only in the
  // parent: its page never arrives here, and a caller waiting for it would
  // wait for ever. The child sends that page's request again itself; a step
  // that had finished keeps its page for the next caller.
  static void forget_parents_step_locked(const PageWalk& walk_c) {
    auto& walk = const_cast<PageWalk&>(walk_c);
    const std::uint64_t now = core::fork_generation();
    if (walk.generation_ == now) return;
    walk.generation_ = now;
    if (walk.step_ && !walk.step_->done) {
      // Left alone, never destroyed here: it holds the parent's handlers.
      new (std::nothrow) std::shared_ptr<PageWalk::Step>(std::move(walk.step_));
      walk.step_.reset();
      walk.state_ = PageWalk::State::Ready;
    }
  }

  static asio::awaitable<WalkStep> next(std::shared_ptr<PageWalk> self);

  // One step, run detached from any caller: the send and its decoding.
  static asio::awaitable<void> run_step(std::shared_ptr<PageWalk> walk,
                                        std::shared_ptr<PageWalk::Step> step) {
    auto op = v2_send(std::move(step->outgoing), walk->decode_);
    std::expected<PageValue, DataError> sent = co_await std::move(op);
    finish(*walk, *step, std::move(sent), nullptr);
  }

  // Starts the step of the stored request; the caller holds the mutex.
  static std::shared_ptr<PageWalk::Step> start_step_locked(PageWalk& walk) {
    const core::Request& stored = *walk.stored_;
    core::Request outgoing(stored.client, stored.method, stored.path);
    outgoing.query = stored.query;
    outgoing.headers = stored.headers;
    outgoing = with_cursor(std::move(outgoing), walk.cursor_);
    auto step = std::make_shared<PageWalk::Step>(std::move(outgoing), walk.cursor_);
    walk.step_ = step;
    walk.state_ = PageWalk::State::InFlight;
    return step;
  }

  static void spawn(std::shared_ptr<PageWalk> walk, std::shared_ptr<PageWalk::Step> step,
                    const asio::any_io_executor& fallback) {
    // The request's exchange thread lives as long as the process, so the
    // step can outlive every caller's runtime.
    const auto& transport = step->outgoing.client.transport();
    asio::any_io_executor ex = transport ? transport->executor() : fallback;
    auto body = run_step(walk, step);
    asio::co_spawn(ex, std::move(body), [guard = StepGuard{walk, step}](std::exception_ptr e) mutable {
      const std::shared_ptr<PageWalk> w = std::move(guard.walk);
      const std::shared_ptr<PageWalk::Step> s = std::move(guard.step);
      if (e) finish(*w, *s, PageValue{}, e);
    });
  }

  // Held by a step's completion handler: should the handler be destroyed
  // without having run (a step of the request that could not be queued for
  // want of memory drops the coroutine, and its handler with it), the step
  // ends as memory all the same, so that its waiter is woken.
  struct StepGuard {
    std::shared_ptr<PageWalk> walk;
    std::shared_ptr<PageWalk::Step> step;
    StepGuard(std::shared_ptr<PageWalk> w, std::shared_ptr<PageWalk::Step> s) noexcept
        : walk(std::move(w)), step(std::move(s)) {}
    StepGuard(StepGuard&&) noexcept = default;
    ~StepGuard() {
      if (!walk) return;
      try {
        // The exception is made from the runtime's own reserve when the
        // heap has nothing left.
        finish(*walk, *step, PageValue{}, std::make_exception_ptr(std::bad_alloc()));
      } catch (...) {
        // No memory to wake the waiter: its own coroutine is dropped with it.
      }
    }
  };
};

PageWalk::PageWalk(core::Request start, std::optional<std::string> cursor, PageDecoder decode)
    : turn_(core::Semaphore::create(1)),
      decode_(decode),
      generation_(core::fork_generation()),
      stored_(std::move(start)),
      cursor_(std::move(cursor)) {}

PageWalk::~PageWalk() = default;

std::shared_ptr<PageWalk> PageWalk::create(core::Request start, std::optional<std::string> cursor,
                                           PageDecoder decode) {
  return std::shared_ptr<PageWalk>(new PageWalk(std::move(start), std::move(cursor), decode));
}

PageWalk::State PageWalk::state() const {
  std::lock_guard lock(mutex_);
  WalkAccess::forget_parents_step_locked(*this);
  return step_ ? State::InFlight : state_;
}

// Not a coroutine itself: the walk is held by the frame from the call on,
// not only once the coroutine has started.
asio::awaitable<WalkStep> PageWalk::next() { return WalkAccess::next(shared_from_this()); }

asio::awaitable<WalkStep> WalkAccess::next(std::shared_ptr<PageWalk> self) {
  PageWalk& walk = *self;
  // Whoever has the turn owns the walk's one step until it takes its result;
  // a caller cancelled here has started nothing.
  auto take_turn = core::acquire_request_permit(walk.turn_);
  core::Permit turn = co_await std::move(take_turn);

  std::shared_ptr<PageWalk::Step> step;
  bool started = false;
  {
    std::lock_guard lock(walk.mutex_);
    WalkAccess::forget_parents_step_locked(walk);
    if (walk.step_) {
      step = walk.step_;  // left running (or finished) by a caller that gave up
    } else if (walk.state_ == PageWalk::State::Ready) {
      step = WalkAccess::start_step_locked(walk);
      started = true;
    } else {
      walk.state_ = PageWalk::State::Over;  // Finished becomes Over; Over stays
    }
  }
  if (!step) co_return WalkStep(std::optional<PageValue>());

  if (started) {
    asio::any_io_executor here = co_await asio::this_coro::executor;
    WalkAccess::spawn(self, step, here);
  }

  // Cancelling this wait leaves the step running; its result stays in the walk.
  auto wait = WalkAccess::async_wait(self, step, asio::as_tuple(asio::use_awaitable));
  std::tuple<boost::system::error_code> waited = co_await std::move(wait);
  const boost::system::error_code ec = std::get<0>(waited);
  // No memory to wait with: a memory failure like any other of the call.
  if (ec == boost::system::errc::not_enough_memory) throw std::bad_alloc();
  if (ec) throw boost::system::system_error(ec);

  // A caller cancelled after the step woke it, but before it ran again,
  // leaves the result to the next caller rather than take a page it will
  // drop.
  asio::cancellation_state cancelled = co_await asio::this_coro::cancellation_state;
  if (cancelled.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);

  WalkStep out;
  std::exception_ptr failure;
  {
    std::lock_guard lock(walk.mutex_);
    out = std::move(step->result);
    failure = step->failure;
    if (walk.step_ == step) walk.step_.reset();
  }
  if (failure) std::rethrow_exception(failure);
  co_return out;
}

}  // namespace veltrane::data::v2
