// A permit of the concurrency limit given back as memory runs out, on the
// thread that gives it back: the Nth allocation there is armed to fail, N
// going up until none is left to fail. The waiter the permit passes to gets
// it all the same, at once: never an abort, never a permit lost. It replaces operator new and aligned_alloc,
// hence an executable of its own.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/delivery.hpp"
#include "core/semaphore.hpp"
#include "core_failing_memory.hpp"

namespace veltrane::core {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> wait_for_permit(std::shared_ptr<Semaphore> s, std::optional<Permit>& got) {
  got.emplace(co_await s->async_acquire(asio::use_awaitable));
}

void run_until(asio::io_context& io, const std::function<bool()>& done) {
  for (int i = 0; i < 100 && !done(); ++i) {
    io.restart();
    io.poll();
  }
}

// `held_back`: whether memory is held back, to be given back for a post
// that failed.
void give_back_as_memory_runs_out(bool held_back) {
  int failed_rounds = 0;
  for (long n = 0;; ++n) {
    ASSERT_LT(n, 1000) << "allocates without end";
    asio::io_context io;
    const std::shared_ptr<Semaphore> s = Semaphore::create(1);
    std::optional<Permit> held = s->try_acquire();
    ASSERT_TRUE(held && *held);
    std::optional<Permit> first, second;
    asio::co_spawn(io, wait_for_permit(s, first), asio::detached);
    run_until(io, [&] { return s->waiting() == 1; });
    ASSERT_EQ(s->waiting(), 1u);

    if (held_back)
      hold_back_memory();
    else
      (void)give_back_held_memory();
    t_failed = false;
    t_countdown = n;
    held->release();
    t_countdown = -1;
    const bool failed = t_failed;
    failed_rounds += failed;

    run_until(io, [&] { return first.has_value(); });
    bool asked_again = false;
    if (!first) {
      EXPECT_TRUE(failed && !held_back) << "N=" << n;
      // Handed over when the next call asks.
      asio::co_spawn(io, wait_for_permit(s, second), asio::detached);
      asked_again = true;
      run_until(io, [&] { return first.has_value(); });
    }
    ASSERT_TRUE(first && *first) << "N=" << n << ": the permit never reached its waiter";
    first.reset();
    if (asked_again) {
      run_until(io, [&] { return second.has_value(); });
      ASSERT_TRUE(second && *second) << "N=" << n;
      second.reset();
    }
    EXPECT_EQ(s->available(), 1u) << "N=" << n;
    EXPECT_EQ(s->waiting(), 0u) << "N=" << n;
    if (!failed) break;
  }
  // The step that hands the permit over is kept in the waiter: giving a
  // permit back allocates nothing that could fail.
  EXPECT_EQ(failed_rounds, 0);
}

TEST(PermitMemory, APermitGivenBackAsMemoryRunsOutReachesItsWaiter) { give_back_as_memory_runs_out(true); }

TEST(PermitMemory, APermitThatFindsNoMemoryAtAllGoesToItsWaiterOnTheNextAsk) {
  give_back_as_memory_runs_out(false);
}

}  // namespace
}  // namespace veltrane::core
