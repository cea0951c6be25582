// The page walk: every page of one paged /v2/ route, one page per step,
// following the `next_cursor` of each page.
//
// A walk is made from the route's first request (its filters and the
// optional start cursor) and sends nothing until the first step. Each step
// re-sends the stored path and filter pairs unchanged with the current
// cursor as the last pair, through the same route call as the one-page call
// (send.hpp), so both accept and reject the same answers; retries of 429 and
// 425 happen inside a step, never across steps.
//
//   std::shared_ptr<PageWalk> walk = make_page_walk<Trade>(std::move(cursor_request));
//   for (;;) {
//     WalkStep step = co_await walk->next();
//     if (!step) { /* the error, yielded once */ break; }
//     if (!*step) break;  // end
//     PageValue& page = **step;  // rows and pagination as JSON values
//   }
//
// What a step yields: a page; the end (after the page whose next cursor is
// none, and on every step after an error or the end); or an error, yielded
// exactly once: any error of the route call, or DataError Pagination
// ("server returned the cursor it was sent: <cursor>") when a page names as
// its next cursor the very cursor its request carried (compared byte for
// byte; the empty text is a cursor). Only the cursor just sent is compared:
// a service that cycles through several cursors is followed for as long as
// the consumer asks. `has_more`, `limit` and `offset` are never consulted.
//
// Contract for the callers (the Python page iterators):
// - A walk is shared: hold it by std::shared_ptr. A running step holds the
//   walk too, so dropping every other holder lets that step finish first;
//   its result is then dropped with the walk.
// - `next()` may be awaited from any executor and any thread, and by several
//   callers at once: steps take turns (first come, first served) and each
//   caller receives its own, consecutive item; no page is handed out twice.
// - A step runs on the request client's exchange thread, detached from the
//   caller: cancelling the awaiting `next()` (per-operation cancellation,
//   terminal is enough) abandons only the wait. The step goes on with its
//   request, its concurrency permit and its exchange, and its result is
//   kept in the walk; the following `next()` takes that result instead of
//   sending again. So a cancelled await sends nothing twice and skips
//   nothing. A `next()` cancelled while still waiting for its turn starts
//   nothing and does not disturb the step that has the turn.
// - A caller takes a result only when it runs again after the step woke
//   it; one cancelled before that leaves the result to the next caller. A
//   result the caller has taken is its own: dropping it drops the page.
// - A step starts when a `next()` has the turn, not when the awaitable is
//   made: a caller that wants its step under way before anyone awaits it
//   spawns the `next()` at once. The walk is held from the call of `next()`.
// - Emit a cancellation on the strand the awaiting coroutine runs on (Asio
//   cancellation signals are not thread-safe).
// - A C++ exception inside a step (a broken invariant, an allocation
//   failure) is rethrown from the `next()` that takes the step's result;
//   the walk is over afterwards.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/fork_lock.hpp"
#include "core/request.hpp"
#include "core/semaphore.hpp"
#include "data/error.hpp"
#include "data/v2/send.hpp"
#include "json/error.hpp"

namespace veltrane::data::v2 {

// One item: a page, the end (an empty optional), or the error.
using WalkStep = std::expected<std::optional<PageValue>, DataError>;

// Reads one whole page body (page_value_from_text<Row>).
using PageDecoder = std::expected<PageValue, json::Error> (*)(std::string_view text);

class PageWalk : public std::enable_shared_from_this<PageWalk> {
 public:
  // A walk in its first state: `start` and `cursor` are sent by the first
  // step; nothing is sent here.
  static std::shared_ptr<PageWalk> create(core::Request start, std::optional<std::string> cursor,
                                          PageDecoder decode);

  // The next item (see above). Honours cancellation of the awaiting
  // coroutine: it then ends with operation_aborted and leaves the step in
  // the walk.
  boost::asio::awaitable<WalkStep> next();

  // Bounds of the number of items still to come: at least 0, no upper
  // bound known.
  static constexpr std::size_t size_hint_lower() noexcept { return 0; }

  // The walk's state, for tests and diagnostics.
  enum class State : std::uint8_t {
    Ready,     // holds the request of the next step
    InFlight,  // a step is running, or has a result nobody has taken yet
    Finished,  // the last page was delivered; the next step ends without sending
    Over,      // after the end or an error
  };
  State state() const;

  PageWalk(const PageWalk&) = delete;
  PageWalk& operator=(const PageWalk&) = delete;
  ~PageWalk();

  struct Step;

 private:
  friend struct WalkAccess;
  PageWalk(core::Request start, std::optional<std::string> cursor, PageDecoder decode);

  // Takes turns among concurrent callers: one permit, held from the start
  // of a caller's step until it has taken the step's result.
  std::shared_ptr<core::Semaphore> turn_;
  PageDecoder decode_;

  mutable core::ForkFreshLock<std::mutex> mutex_;
  // The fork generation the walk was last used in: a step in flight in an
  // earlier one runs only in the parent.
  std::uint64_t generation_;
  State state_ = State::Ready;
  // The stored request: its client copy, path and filter pairs are re-sent
  // with every page; only the cursor changes.
  std::optional<core::Request> stored_;
  std::optional<std::string> cursor_;
  // The running step, or the finished one whose result nobody has taken yet.
  std::shared_ptr<Step> step_;
  std::uint64_t waiters_ = 0;
};

// A walk over the pages of Row (the route's row type).
template <class Row>
std::shared_ptr<PageWalk> make_page_walk(core::Request start, std::optional<std::string> cursor) {
  return PageWalk::create(std::move(start), std::move(cursor), &page_value_from_text<Row>);
}

template <class Row, CursorRequestLike C>
std::shared_ptr<PageWalk> make_page_walk(C start) {
  return make_page_walk<Row>(core::Request(std::move(start.request)),
                             std::optional<std::string>(std::move(start.cursor)));
}

}  // namespace veltrane::data::v2
