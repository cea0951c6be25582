// Running coroutines to completion in tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace veltrane::testing {

// The address space this process has mapped (VmSize), in bytes.
inline std::size_t address_space() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
  return 0;
}

// Runs one awaitable on a fresh io_context on this thread and returns its
// result; an exception from it is rethrown here.
template <class T>
T run_sync(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out.emplace(std::move(v));
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

inline void run_sync(boost::asio::awaitable<void> aw) {
  boost::asio::io_context io;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
}

// What became of a spawned call that was cancelled.
struct CancelOutcome {
  bool completed = false;       // the completion handler ran
  bool aborted = false;         // ... with operation_aborted
  bool delivered = false;       // ... with a value
  std::chrono::steady_clock::duration took{};
};

// Spawns `aw` on a strand of `io`, emits a terminal cancellation on that
// strand after `after`, and runs `io` until everything is done.
template <class T>
CancelOutcome run_and_cancel(boost::asio::io_context& io, boost::asio::awaitable<T> aw,
                             std::chrono::milliseconds after) {
  CancelOutcome outcome;
  auto strand = boost::asio::make_strand(io);
  boost::asio::cancellation_signal signal;
  const auto start = std::chrono::steady_clock::now();
  auto on_done = [&](std::exception_ptr e, auto&&...) {
    outcome.completed = true;
    outcome.took = std::chrono::steady_clock::now() - start;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const boost::system::system_error& se) {
        outcome.aborted = se.code() == boost::asio::error::operation_aborted;
      } catch (...) {
      }
    } else {
      outcome.delivered = true;
    }
  };
  boost::asio::co_spawn(strand, std::move(aw), boost::asio::bind_cancellation_slot(signal.slot(), on_done));
  boost::asio::steady_timer timer(strand, after);
  timer.async_wait([&](boost::system::error_code) {
    if (!outcome.completed) signal.emit(boost::asio::cancellation_type::terminal);
  });
  io.run();
  return outcome;
}

}  // namespace veltrane::testing
