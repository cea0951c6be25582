// A call's outcome handed to the side that awaits it while memory is short
// on the handing thread, for one allocation or for good, with or without
// memory held back for such a moment: the handler runs on its own context
// all the same, with the outcome, and nothing is kept undelivered. It
// replaces operator new and aligned_alloc, hence an executable of its own.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/delivery.hpp"
#include "core/threads.hpp"
#include "core_failing_memory.hpp"

namespace veltrane::core {
namespace {

namespace asio = boost::asio;

struct Case {
  bool held_back;  // memory held back, to be given back for a post that failed
  long stretch;    // allocations that fail in a row on the handing thread
};

class DeliveryUnderShortage : public testing::TestWithParam<Case> {};

// The Delivery's own handler.
TEST_P(DeliveryUnderShortage, TheHandlerRunsWithItsOutcome) {
  asio::io_context io;
  std::optional<boost::system::error_code> got;
  long status = -1;
  auto d = std::make_shared<Delivery>(
      ExchangeHandler([&](boost::system::error_code ec, ExchangeResult r) {
        got = ec;
        status = r ? static_cast<long>(r->status) : 0;
      }),
      asio::any_io_executor(asio::prefer(io.get_executor(), asio::execution::outstanding_work.tracked)));
  Response answer;
  answer.status = 204;
  ExchangeResult result(std::move(answer));
  if (GetParam().held_back)
    hold_back_memory();
  else
    (void)give_back_held_memory();
  t_failed = false;
  t_stretch = GetParam().stretch;
  t_countdown = 0;
  const bool completed = Delivery::complete(d, {}, std::move(result));
  t_countdown = -1;
  t_stretch = 1;
  EXPECT_TRUE(completed);
  ASSERT_FALSE(d->undelivered()) << "kept undelivered: its handler would never run";
  io.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  EXPECT_EQ(status, 204);
  hold_back_memory();
}

// An awaiting coroutine, as an awaited call's request is: resumed with the
// outcome, however long the shortage on the thread that completes it.
asio::awaitable<void> await_outcome(std::shared_ptr<Delivery>& slot, std::optional<long>& status) {
  ExchangeResult r = co_await asio::async_initiate<const asio::use_awaitable_t<>&, ExchangeSignature>(
      [&slot](auto handler) {
        auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        slot = std::make_shared<Delivery>(ExchangeHandler(std::move(handler)), asio::any_io_executor(ex));
      },
      asio::use_awaitable);
  status = r ? static_cast<long>(r->status) : 0;
}

TEST_P(DeliveryUnderShortage, TheAwaitingCoroutineResumes) {
  asio::io_context io;
  std::shared_ptr<Delivery> d;
  std::optional<long> status;
  asio::co_spawn(io, await_outcome(d, status), asio::detached);
  io.poll();
  ASSERT_TRUE(d);
  Response answer;
  answer.status = 200;
  ExchangeResult result(std::move(answer));
  if (GetParam().held_back)
    hold_back_memory();
  else
    (void)give_back_held_memory();
  // From another thread, as an exchange thread completes an awaited call.
  std::thread([&] {
    t_stretch = GetParam().stretch;
    t_countdown = 0;
    EXPECT_TRUE(Delivery::complete(d, {}, std::move(result)));
    t_countdown = -1;
    t_stretch = 1;
  }).join();
  ASSERT_FALSE(d->undelivered()) << "kept undelivered: its handler would never run";
  io.restart();
  io.run();
  EXPECT_EQ(status, 200);
  hold_back_memory();
}

INSTANTIATE_TEST_SUITE_P(Shortages, DeliveryUnderShortage,
                         testing::Values(Case{false, 1}, Case{true, 1}, Case{true, 3}, Case{false, LONG_MAX},
                                         Case{true, LONG_MAX}),
                         [](const testing::TestParamInfo<Case>& i) {
                           return std::string(i.param.held_back ? "HeldBack" : "NoneHeldBack") + "_" +
                                  (i.param.stretch == LONG_MAX ? std::string("ForGood")
                                                               : std::to_string(i.param.stretch) + "InARow");
                         });

}  // namespace
}  // namespace veltrane::core
