// The HTTP transport: libcurl's multi interface, driven by an exchange
// thread (threads.hpp).
//
// One `Transport` is one connection pool: a multi handle of its own, tied
// for its whole life to one of the process's few exchange threads, which
// owns it and every easy handle (libcurl handles belong to one thread) and
// watches the sockets and the timeout libcurl asks for. Many transports
// share a thread, so the threads do not grow with the clients. A request
// started on that thread (the client's own request coroutines run there,
// see `executor()`) goes to libcurl at once; from elsewhere it is queued to
// the thread, except one started on its caller's thread while the exchange
// thread sleeps (threads.hpp, start_here): the caller hands it to libcurl
// itself, under the lock every step on the pool takes, and the exchange
// thread wakes only for the answer. A blocking call drives its transfer on
// its own thread instead, on a pool of its client's lent to it for the call
// (lent_pools.hpp). A finished transfer is posted back to the awaiting
// operation's executor, with work tracked so the awaiting io_context stays
// alive.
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

#include "core/error.hpp"
#include "core/fork_lock.hpp"
#include "core/http.hpp"

namespace veltrane::core {

class ExtraRoots;  // trusted_roots.hpp

struct TransportConfig {
  std::uint64_t timeout_ms = 30000;  // whole request; 0 = every request times out at once
  std::uint64_t pool_size = 10;      // idle connections kept; 0 = no reuse
  std::uint64_t max_concurrent = 0;  // sizing hint for the connection cache; 0 = none
  ProxySettings proxies;
  // Roots trusted beside the built-in set, already read. Set by native
  // tests alone (their own certificate authority); every client of the
  // module has none, and no outside input reaches it.
  std::shared_ptr<const ExtraRoots> extra_roots;
};

using ExchangeResult = std::expected<Response, HttpError>;
using ExchangeSignature = void(boost::system::error_code, ExchangeResult);

class Transport {
 public:
  // Ties a new pool to an exchange thread. Fails with a Builder error when
  // libcurl or the threads cannot be set up.
  static std::expected<std::shared_ptr<Transport>, HttpError> create(TransportConfig config);

  ~Transport();  // stops taking transfers; pending ones are abandoned
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends one request and completes with the whole answer (status, headers,
  // body; only the head of a 2xx answer when the request says
  // head_only_on_success) or the HTTP client's error. The error code is operation_aborted
  // when the operation was cancelled, otherwise success.
  // The Transport must outlive the operation; a copy of the HttpClient held
  // by the awaiting coroutine sees to that. Destroying the Transport abandons
  // its pending operations (their handlers are destroyed, never called).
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
  // The pool of this process: in a forked child, the parent's pool (its
  // thread, its connections) is left untouched and a fresh one is made on
  // first use.
  std::shared_ptr<Impl> impl() const;
  static void start(const std::shared_ptr<Impl>& impl, HttpRequest request,
                    boost::asio::any_completion_handler<ExchangeSignature> handler,
                    boost::asio::any_io_executor ex);
  mutable ForkFreshLock<std::mutex> impl_mutex_;
  mutable std::shared_ptr<Impl> impl_;  // also held by pending transfers
  mutable std::uint64_t generation_;
  TransportConfig config_;
};

// curl_global_init, once per process; called by Transport::create.
void ensure_curl_global_init();

}  // namespace veltrane::core
