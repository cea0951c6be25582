#include "core/transport.hpp"

#include <curl/curl.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>

#include "core/caller_multi.hpp"
#include "core/cause.hpp"
#include "core/connection_shelf.hpp"
#include "core/curl_memory.hpp"
#include "core/delivery.hpp"
#include "core/exchange_multi.hpp"
#include "core/threads.hpp"
#include "core/transfer.hpp"
#include "core/trusted_roots.hpp"

namespace veltrane::core {

namespace asio = boost::asio;

void ensure_curl_global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    init_tls_library();  // before libcurl initialises OpenSSL
    init_curl_with_counted_memory();
    prepare_tls();
  });
}

// One client's side: its settings, the lender of its kept connections, and
// the exchange thread its awaited calls run on.
class Transport::Impl {
 public:
  Impl(TransportConfig c, std::shared_ptr<ExchangeMulti> e)
      : config(std::make_shared<const TransportConfig>(std::move(c))),
        lender(std::make_shared<ConnectionLender>(config->pool_size)),
        exchange(std::move(e)) {}

  // The client is going: it lends no more, and its idle connections close
  // (its calls hold the transport, so none is still running).
  void shutdown() { lender->close_idle(); }

  const std::shared_ptr<const TransportConfig> config;
  const std::shared_ptr<ConnectionLender> lender;
  const std::shared_ptr<ExchangeMulti> exchange;
};

namespace {

struct CancelTransfer {
  std::weak_ptr<ExchangeMulti> exchange;
  std::weak_ptr<Transfer> transfer;
  void operator()(asio::cancellation_type) const {
    auto t = transfer.lock();
    if (!t || !t->complete(asio::error::operation_aborted, ExchangeResult{})) return;
    if (auto e = exchange.lock()) e->cancel(t);
  }
};

// A client's transport on an exchange thread. What runs out here (memory,
// a thread, descriptors) is thrown with its errno.
std::shared_ptr<Transport::Impl> make_impl(TransportConfig config) {
  return std::make_shared<Transport::Impl>(std::move(config), ExchangeMulti::of(next_exchange_executor()));
}

}  // namespace

std::expected<std::shared_ptr<Transport>, HttpError> Transport::create(TransportConfig config) {
  ensure_curl_global_init();
  try {
    return std::shared_ptr<Transport>(new Transport(make_impl(std::move(config))));
  } catch (const std::exception& e) {
    // What ran out is told (memory is MemoryError): the transport itself,
    // or the exchange threads, started with the first client.
    HttpError error{HttpError::Kind::Builder, {}, 0, "transport set-up failed"};
    int err = 0;
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
      err = ENOMEM;
    } else if (const auto* x = dynamic_cast<const std::system_error*>(&e)) {
      const auto& category = x->code().category();
      if (category == std::generic_category() || category == std::system_category()) err = x->code().value();
    }
    if (is_resource_errno(err)) set_cause(error, err);
    return std::unexpected(std::move(error));
  }
}

Transport::Transport(std::shared_ptr<Impl> impl)
    : impl_(std::move(impl)), generation_(fork_generation()), config_(*impl_->config) {}

Transport::~Transport() {
  std::lock_guard lock(impl_mutex_);
  if (generation_ != fork_generation()) {
    // The parent's: its connections are left as they are.
    new (std::nothrow) std::shared_ptr<Impl>(std::move(impl_));
    return;
  }
  try {
    impl_->shutdown();
  } catch (...) {
    // No memory to queue the step (a client that could not be finished
    // when memory ran out): its connections close with their last use.
  }
}

std::shared_ptr<Transport::Impl> Transport::impl() const {
  std::lock_guard lock(impl_mutex_);
  const std::uint64_t now = fork_generation();
  if (generation_ != now) {
    auto fresh = make_impl(*impl_->config);
    new (std::nothrow) std::shared_ptr<Impl>(std::exchange(impl_, std::move(fresh)));  // the parent's: left alone
    generation_ = now;
  }
  return impl_;
}

const TransportConfig& Transport::config() const noexcept { return config_; }

boost::asio::any_io_executor Transport::executor() const { return impl()->exchange->executor(); }

void Transport::start(const std::shared_ptr<Impl>& impl, HttpRequest request, ExchangeHandler handler,
                      asio::any_io_executor ex) {
  // This runs as the awaiting coroutine is suspended, on its thread: an
  // exception thrown from here would drop the coroutine's handler, and Asio
  // would then queue the coroutine's destruction from the handler's
  // destructor, which needs memory too (the process ends when it has
  // none). The transfer is made with the memory held back for outcomes
  // given back first, should it not fit; failing that, the handler is
  // completed here and now, with a memory failure that needs no memory.
  std::shared_ptr<Transfer> t;
  for (;;) {
    try {
      t = std::make_shared<Transfer>(std::move(request), impl->config, impl->lender, std::move(handler), std::move(ex));
      break;
    } catch (const std::bad_alloc&) {
      // The arguments are moved only once the memory is had.
      if (!handler) throw;
      if (give_back_held_memory()) continue;
      HttpError error;
      error.kind = HttpError::Kind::Request;
      error.curl_code = CURLE_OUT_OF_MEMORY;
      error.cause_errno = ENOMEM;
      std::move(handler)(boost::system::error_code{}, ExchangeResult(std::unexpect, std::move(error)));
      return;
    }
  }

  if (impl->config->timeout_ms == 0) {
    // A whole-request timeout of zero expires before anything is sent
    // (libcurl would read 0 as "no timeout").
    t->complete({}, std::unexpected(request_error(HttpError::Kind::Request, t->request.url,
                                                  CURLE_OPERATION_TIMEDOUT, "timeout of 0 ms")));
    return;
  }
  const std::string_view url = t->request.url;
  auto scheme_is = [&](std::string_view s) { return url.size() >= s.size() && ascii_iequals(url.substr(0, s.size()), s); };
  if (!scheme_is("http://") && !scheme_is("https://")) {
    // Only http and https are fetched.
    t->complete({}, std::unexpected(request_error(HttpError::Kind::Builder, t->request.url,
                                                  CURLE_UNSUPPORTED_PROTOCOL, "URL scheme is not allowed")));
    return;
  }
  if (on_caller_context() && run_on_caller(t)) return;
  try {
    auto slot = t->delivery().cancellation_slot();
    if (slot.is_connected()) slot.template emplace<CancelTransfer>(CancelTransfer{impl->exchange, t});
    // Lent here, so that a request started on its caller's thread can go to
    // libcurl from there; should none be had, the exchange thread tries again.
    (void)t->borrow_connection();
    impl->exchange->submit(t);
  } catch (...) {
    // Not handed to the exchange thread (no memory to queue it, or for its
    // cancellation): the call fails here, as memory.
    t->give_back_connection(Transfer::Handle::Reusable);
    t->complete({}, std::unexpected(no_memory_error(HttpError::Kind::Request, t->request.url, CURLE_OUT_OF_MEMORY)));
  }
}

}  // namespace veltrane::core
