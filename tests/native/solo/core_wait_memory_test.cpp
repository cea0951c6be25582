// A request's coroutine that starts to wait (for a permit of the
// concurrency limit, for a timer) as memory runs out on its thread: the Nth
// allocation there fails, N going up until none is left to fail. The
// coroutine always ends, with its wait's own end (the permit; for the timer,
// its cancellation, which is then asked for) or with std::bad_alloc: never
// an abort (a coroutine's handler dropped unrun has Asio queue the
// coroutine's destruction, which needs memory too), never a wait that is
// left pending. It replaces operator new and aligned_alloc, hence an
// executable of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/semaphore.hpp"
#include "core/send.hpp"
#include "core/timed_wait.hpp"
#include "core_failing_memory.hpp"

namespace veltrane::core {
namespace {

namespace asio = boost::asio;

enum class Wait { Permit, Timer };

// One failure, not a stretch: after a second failure in a row the coroutine
// machinery itself (Asio's co_spawn, ending the coroutine with its
// exception) throws out of the context.
class WaitUnderShortage : public testing::TestWithParam<Wait> {};

TEST_P(WaitUnderShortage, TheCoroutineEndsWithWhatItWaitedForOrAMemoryFailure) {
  int failed_rounds = 0;
  for (long n = 0;; ++n) {
    ASSERT_LT(n, 1000) << "allocates without end";
    asio::io_context io;
    const std::shared_ptr<Semaphore> s = Semaphore::create(1);
    std::optional<Permit> held = s->try_acquire();  // the coroutine has to queue
    ASSERT_TRUE(held && *held);
    std::function<asio::awaitable<void>()> body;
    if (GetParam() == Wait::Permit) {
      body = [s]() -> asio::awaitable<void> { Permit p = co_await acquire_request_permit(s); };
    } else {
      // Far off: it ends only when cancelled, after the shortage, so that
      // the coroutine never runs on to its end while allocations fail.
      body = []() -> asio::awaitable<void> {
        co_await wait_until(std::chrono::steady_clock::now() + std::chrono::hours(1));
      };
    }
    asio::cancellation_signal cancel;  // bound, as every call's coroutine has one
    std::optional<std::string> ended;
    asio::co_spawn(io, body,
                   asio::bind_cancellation_slot(cancel.slot(), [&ended](std::exception_ptr e) {
                     if (!e) {
                       ended = "waited";
                       return;
                     }
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::bad_alloc&) {
                       ended = "memory";
                     } catch (const boost::system::system_error& x) {
                       ended = x.code() == asio::error::operation_aborted ? "waited" : x.what();
                     } catch (const std::exception& x) {
                       ended = x.what();
                     }
                   }));

    t_failed = false;
    t_countdown = n;
    io.poll();  // the coroutine runs up to its wait
    t_countdown = -1;
    const bool failed = t_failed;
    failed_rounds += failed;

    if (GetParam() == Wait::Permit)
      held->release();
    else
      cancel.emit(asio::cancellation_type::terminal);  // ends the timer's wait
    for (int i = 0; i < 200 && !ended; ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(ended) << "N=" << n << ": the coroutine never ended";
    if (!failed) EXPECT_EQ(*ended, "waited") << "N=" << n;
    else EXPECT_TRUE(*ended == "waited" || *ended == "memory") << "N=" << n << ": " << *ended;
    EXPECT_EQ(s->waiting(), 0u) << "N=" << n;
    if (!failed) break;
  }
  EXPECT_GT(failed_rounds, 0);
}

INSTANTIATE_TEST_SUITE_P(Waits, WaitUnderShortage, testing::Values(Wait::Permit, Wait::Timer),
                         [](const testing::TestParamInfo<Wait>& i) {
                           return std::string(i.param == Wait::Permit ? "Permit" : "Timer");
                         });

}  // namespace
}  // namespace veltrane::core
