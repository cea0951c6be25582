// A transfer's outcome reaches its handler even when memory runs out as it
// is posted: on a blocking call's own thread the handler then runs where
// the call waits, so that the call ends.
#include <gtest/gtest.h>

#include <new>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "core/transfer.hpp"

namespace veltrane::core {
namespace {

namespace asio = boost::asio;

// An io_context's executor whose next `failures` posts fail for want of
// memory.
struct FailingExecutor {
  asio::io_context::executor_type inner;
  int* failures;

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner, asio::execution::context);
  }
  FailingExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  template <class F>
  void execute(F&& f) const {
    if (*failures > 0) {
      --*failures;
      throw std::bad_alloc();
    }
    asio::require(inner, asio::execution::blocking.never).execute(std::forward<F>(f));
  }
  friend bool operator==(const FailingExecutor& a, const FailingExecutor& b) noexcept {
    return a.inner == b.inner && a.failures == b.failures;
  }
  friend bool operator!=(const FailingExecutor& a, const FailingExecutor& b) noexcept { return !(a == b); }
};

struct Case {
  int failures;
  bool posted;  // the post went through (with the memory held back, at worst)
};

class TransferDelivery : public ::testing::TestWithParam<Case> {};

TEST_P(TransferDelivery, TheOutcomeReachesTheHandlerOnce) {
  asio::io_context io;
  int failures = GetParam().failures;
  int calls = 0;
  std::optional<ExchangeResult> got;
  hold_back_memory();
  auto t = std::make_shared<Transfer>(
      HttpRequest{}, ExchangeHandler([&](boost::system::error_code, ExchangeResult r) {
        ++calls;
        got = std::move(r);
      }),
      asio::any_io_executor(FailingExecutor{io.get_executor(), &failures}));
  HttpError error{HttpError::Kind::Request, "http://h.example/x", 0, "refused"};
  EXPECT_TRUE(t->complete({}, std::unexpected(error)));
  EXPECT_FALSE(t->complete({}, ExchangeResult{}));  // claimed already
  io.run();
  EXPECT_EQ(calls, GetParam().posted ? 1 : 0);
  EXPECT_EQ(t->undelivered != nullptr, !GetParam().posted);
  t->complete_undelivered_here();
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(got->error().url, "http://h.example/x");
  hold_back_memory();  // as the next transfer takes it again
}

INSTANTIATE_TEST_SUITE_P(Posts, TransferDelivery,
                         ::testing::Values(Case{0, true}, Case{1, true}, Case{2, false}),
                         [](const auto& info) { return "failing_" + std::to_string(info.param.failures); });

}  // namespace
}  // namespace veltrane::core
