#include "core/timed_wait.hpp"

#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/threads.hpp"

namespace veltrane::core {

namespace asio = boost::asio;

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
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace veltrane::core
