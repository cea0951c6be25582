// Waiting for a moment inside a request (a quota's next cell, a retry's
// back-off, a pause).
//
// On a blocking caller's own context the timer is set on an exchange
// thread's, whose reactor exists already, and fires back to the caller's
// context: a caller's context that set a timer of its own would make a
// reactor of its own (three descriptors: its epoll, its wake-up and its
// timer) for every thread that ever waited. Elsewhere it is set where the
// request runs.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace veltrane::core {

boost::asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point when);

}  // namespace veltrane::core
