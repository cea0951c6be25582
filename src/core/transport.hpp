// The HTTP transport of one client: libcurl, driven by the process's few
// exchange threads (threads.hpp) or by a blocking caller's own thread.
//
// Every request goes by one of the client's kept connections, lent to it
// for that request (connection_shelf.hpp): two client objects never share
// a connection, and a kept connection costs one descriptor. An awaited
// call's transfer runs in the multi handle of the exchange thread the
// client is tied to (exchange_multi.hpp); a blocking call drives its own on
// its caller's thread (caller_multi.hpp). A finished transfer is posted
// back to the awaiting operation's executor, with work tracked so the
// awaiting io_context stays alive.
//
// `async_exchange` is an Asio asynchronous operation with per-operation
// cancellation: cancelling it (any cancellation type) removes the transfer on
// the exchange thread and completes the handler with operation_aborted.
// Whatever the transfer produced afterwards is dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

#include "core/exchange_types.hpp"
#include "core/fork_lock.hpp"

namespace veltrane::core {

class Transport {
 public:
  // Ties a new client's transport to an exchange thread. Fails with a
  // Builder error when libcurl or the threads cannot be set up.
  static std::expected<std::shared_ptr<Transport>, HttpError> create(TransportConfig config);

  ~Transport();  // its idle connections close
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends one request and completes with the whole answer (status, headers,
  // body; only the head of a 2xx answer when the request says
  // head_only_on_success) or the HTTP client's error. The error code is operation_aborted
  // when the operation was cancelled, otherwise success.
  // The Transport must outlive the operation; a copy of the HttpClient held
  // by the awaiting coroutine sees to that.
  template <class Token>
  auto async_exchange(HttpRequest request, Token&& token) {
    return boost::asio::async_initiate<Token, ExchangeSignature>(
        [](auto handler, std::shared_ptr<Impl> impl, HttpRequest req) {
          // The completion is posted from the exchange thread to the
          // handler's own executor, with work tracked until then.
          boost::asio::any_io_executor ex = boost::asio::prefer(
              boost::asio::get_associated_executor(handler),
              boost::asio::execution::outstanding_work.tracked);
          start(impl, std::move(req), std::move(handler), std::move(ex));
        },
        token, impl(), std::move(request));
  }

  const TransportConfig& config() const noexcept;

  // The exchange thread's executor: a coroutine that runs there starts its
  // transfers without a hop, and a small answer is read where it arrived.
  boost::asio::any_io_executor executor() const;

  class Impl;

 private:
  explicit Transport(std::shared_ptr<Impl> impl);
  // The transport of this process: in a forked child, the parent's (its
  // thread, its connections) is left untouched and a fresh one is made on
  // first use.
  std::shared_ptr<Impl> impl() const;
  static void start(const std::shared_ptr<Impl>& impl, HttpRequest request,
                    boost::asio::any_completion_handler<ExchangeSignature> handler,
                    boost::asio::any_io_executor ex);
  mutable ForkFreshLock<std::mutex> impl_mutex_;
  mutable std::shared_ptr<Impl> impl_;
  mutable std::uint64_t generation_;
  TransportConfig config_;
};

// curl_global_init, once per process; called by Transport::create.
void ensure_curl_global_init();

}  // namespace veltrane::core
