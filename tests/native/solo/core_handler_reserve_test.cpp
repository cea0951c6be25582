// Asio's handler memory running out.
//
// Asio takes the memory of each handler it queues from std::aligned_alloc,
// unless the thread is inside an io_context's run and has a block to
// recycle. A coroutine whose handler cannot be queued is destroyed, and its
// destruction queues another handler: when that fails too, the process
// ends. This executable replaces aligned_alloc with one that fails on the
// thread that armed it: every block, only blocks the size of a handler (a
// coroutine's frame is larger, and still comes), or the Nth block alone.
// Should Asio's handlers grow past that size, the death test below fails:
// it no longer dies.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstddef>
#include <exception>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/threads.hpp"

namespace {
enum class Failing { None, HandlerSized, All, Nth };
constinit thread_local Failing t_failing = Failing::None;
// With Failing::Nth: the blocks still to come before the one that fails.
constinit thread_local int t_blocks_before = 0;
// A queued handler's blocks (the type-erased function, the context's
// operation) are a few dozen bytes; the smallest coroutine frame here is 96.
constexpr std::size_t kHandlerSized = 64;
}  // namespace

extern "C" void* aligned_alloc(std::size_t align, std::size_t size) noexcept {
  if (t_failing == Failing::Nth) {
    if (t_blocks_before-- > 0) return ::memalign(align, size);
    t_failing = Failing::None;
    return nullptr;
  }
  if (t_failing == Failing::All || (t_failing == Failing::HandlerSized && size < kHandlerSized))
    return nullptr;
  return ::memalign(align, size);
}

namespace veltrane::core {
namespace {

namespace asio = boost::asio;

asio::awaitable<int> ends_at_once() { co_return 7; }

// Spawns a coroutine that ends without ever waiting, from a thread outside
// the context's run, while no handler-sized block can be allocated here.
std::optional<int> spawn_while_handlers_fail(asio::io_context& io) {
  std::optional<int> got;
  auto body = ends_at_once();
  t_failing = Failing::HandlerSized;
  try {
    asio::co_spawn(io, std::move(body), [&got](std::exception_ptr e, int v) {
      if (!e) got = v;
    });
  } catch (...) {
    t_failing = Failing::None;
    throw;
  }
  t_failing = Failing::None;
  io.run();
  return got;
}

TEST(HandlerReserve, ACoroutineStartedWithItCompletesWhenNoHandlerMemoryIsLeft) {
  asio::io_context io;
  std::optional<int> got;
  {
    HandlerReserve reserve;
    ASSERT_TRUE(reserve.ready());
    got = spawn_while_handlers_fail(io);
  }
  EXPECT_EQ(got, 7);
}

// What the reserve is for: without it, the same start ends the process.
TEST(HandlerReserveDeathTest, WithoutItTheSameStartEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        asio::io_context io;
        (void)spawn_while_handlers_fail(io);
      },
      "bad_alloc");
}

TEST(HandlerReserve, IsNotReadyWhenItsBlocksCannotBeAllocated) {
  t_failing = Failing::All;
  const bool ready = HandlerReserve().ready();
  t_failing = Failing::None;
  EXPECT_FALSE(ready);
  EXPECT_TRUE(HandlerReserve().ready());
}

}  // namespace
}  // namespace veltrane::core
