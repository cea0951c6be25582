// The process's own threads, shared by every client.
//
// - A few exchange threads, each running one io_context of its own. A
//   transport is tied to one of them when it is made (round robin): its
//   transfers are driven there, and the request coroutines of its client are
//   started there too, so a request and its exchange share a thread and a
//   small answer is read where it arrived. However many clients a process
//   makes, the number of these threads stays fixed.
// - A pool of workers for steps that take long enough to stall the
//   exchanges if they ran there: reading a large answer, freeing a large
//   value.
//
// Both are started on first use and live as long as the process: a transfer,
// a timer or a wake-up may complete after every client is gone, and it may
// only ever complete on a context that outlives it. Nothing on these threads
// touches the interpreter.
#pragma once

#include <cstddef>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace veltrane::core {

// The exchange thread for a new transport. Throws std::system_error when the
// threads cannot be started.
boost::asio::io_context::executor_type next_exchange_executor();

// The workers. Throws std::system_error when they cannot be started.
boost::asio::any_io_executor worker_executor();

// The workers if they have been started, else null; starts nothing.
const boost::asio::any_io_executor* running_worker_executor() noexcept;

std::size_t exchange_thread_count() noexcept;

// True on any thread of ours (an exchange thread, a worker): such a thread
// must never wait for a request, which only it might be able to advance.
bool on_own_thread() noexcept;

}  // namespace veltrane::core
