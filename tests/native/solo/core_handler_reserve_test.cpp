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

#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/threads.hpp"
#include "core/transport.hpp"
#include "core_test_server.hpp"
#include "core_test_util.hpp"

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

// ---- a socket that cannot be watched -----------------------------------------------

// The exchange thread recycles the blocks of the handlers it ran. An entry
// of the test's own on top of its call stack, holding none, makes the next
// handler queued there allocate anew.
struct EmptyCacheKey : asio::detail::thread_context {
  using Stack = thread_call_stack;
};
EmptyCacheKey g_empty_cache_key;

asio::awaitable<ExchangeResult> exchange(std::shared_ptr<Transport> t, HttpRequest r) {
  co_return co_await t->async_exchange(std::move(r), asio::use_awaitable);
}

// An awaited transfer begun on the exchange thread, on its client's kept
// connection: libcurl's time-out of zero is served at once, with no step
// queued for it, and the request goes out; the wait for the answer on the
// connection's socket cannot be queued. The transfer fails as memory that
// ran out (MemoryError), never as the network, and the next call on the
// same client answers. The server holds that answer's body back: answered
// whole at once, libcurl could read it all in the same call and never need
// the wait.
TEST(HandlerMemory, ATransferWhoseSocketCannotBeWatchedFailsAsMemory) {
  testing::TestServer server;
  server.script("/a", {{.body = "answer"}, {.body = "answer", .hold_body = true}, {.body = "answer"}});
  HttpRequest request;
  request.url = server.url("/a");
  auto made = Transport::create(TransportConfig{});
  ASSERT_TRUE(made.has_value());
  const std::shared_ptr<Transport> transport = *made;
  // The exchange thread's handle made, and the client's connection kept.
  ASSERT_TRUE(testing::run_sync(exchange(transport, request)).has_value());

  std::promise<ExchangeResult> got;
  bool failed = false;
  post_to_exchange(transport->executor(), [&] {
    asio::detail::thread_info_base empty;
    EmptyCacheKey::Stack::context entry(&g_empty_cache_key, empty);
    // The first block is the transfer's own (its type-erased handler); the
    // second, the wait on its socket.
    t_failing = Failing::Nth;
    t_blocks_before = 1;
    transport->async_exchange(request, [&got](boost::system::error_code, ExchangeResult r) {
      got.set_value(std::move(r));
    });
    failed = t_failing == Failing::None;
    t_failing = Failing::None;
  });
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the call never ended";
  const ExchangeResult out = future.get();
  ASSERT_TRUE(failed) << "no second block was asked for";
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().out_of_memory()) << out.error().debug() << " (" << out.error().text() << ")";

  const ExchangeResult again = testing::run_sync(exchange(transport, request));
  ASSERT_TRUE(again.has_value()) << again.error().debug();
  EXPECT_EQ(again->body, "answer");
}

}  // namespace
}  // namespace veltrane::core
