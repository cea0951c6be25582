// HTTPS exchanges through a transport that trusts the tests' authority
// (core_tls_server.hpp), made the two ways the module makes them: awaited
// (the transfer runs on the pool's exchange thread) and blocking (the
// caller's thread drives the transfer itself, on a pool lent to the call).
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/threads.hpp"
#include "core/transport.hpp"
#include "core/trusted_roots.hpp"
#include "core_test_util.hpp"
#include "core_tls_server.hpp"

namespace veltrane::testing {

enum class Path { Awaited, Blocking };

inline const char* path_name(Path p) { return p == Path::Awaited ? "Awaited" : "Blocking"; }

// At the end of a test program our threads are stopped and joined, as the
// module has them at interpreter exit: a pool that a test dropped may still
// be freed on an exchange thread (its connections, the extra roots), and
// OpenSSL's own exit clean-up must not run beside it.
class StopThreadsAtEnd : public ::testing::Environment {
 public:
  void TearDown() override { core::stop_for_exit(); }
};
inline ::testing::Environment* const stop_threads_at_end =
    ::testing::AddGlobalTestEnvironment(new StopThreadsAtEnd);

inline std::shared_ptr<const core::ExtraRoots> authority_roots() {
  static const std::shared_ptr<const core::ExtraRoots> roots = core::ExtraRoots::from_pem(authority().ca_pem);
  return roots;
}

// A pool with the whole-request timeout given, trusting `roots` beside the
// built-in set (none: the built-in set alone).
inline std::shared_ptr<core::Transport> tls_transport(
    std::uint64_t timeout_ms = 20000, std::shared_ptr<const core::ExtraRoots> roots = authority_roots()) {
  core::TransportConfig config;
  config.timeout_ms = timeout_ms;
  config.extra_roots = std::move(roots);
  auto transport = core::Transport::create(std::move(config));
  if (!transport) throw std::runtime_error("transport: " + transport.error().debug());
  return std::move(*transport);
}

inline core::HttpRequest get_request(std::string url) {
  core::HttpRequest r;
  r.url = std::move(url);
  return r;
}

inline boost::asio::awaitable<core::ExchangeResult> exchange(std::shared_ptr<core::Transport> t,
                                                             core::HttpRequest r) {
  co_return co_await t->async_exchange(std::move(r), boost::asio::use_awaitable);
}

// As a blocking call of the module runs: the call's own steps on the
// thread's caller context, the transfer driven by this thread.
inline core::ExchangeResult exchange_blocking(std::shared_ptr<core::Transport> t, core::HttpRequest r) {
  boost::asio::io_context& io = core::caller_context();
  io.restart();
  std::optional<core::ExchangeResult> out;
  std::exception_ptr error;
  boost::asio::co_spawn(io, exchange(std::move(t), std::move(r)),
                        [&](std::exception_ptr e, core::ExchangeResult v) {
                          if (e)
                            error = e;
                          else
                            out.emplace(std::move(v));
                        });
  {
    core::CallerScope scope;
    io.run();
  }
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

inline core::ExchangeResult call(Path path, std::shared_ptr<core::Transport> t, core::HttpRequest r) {
  if (path == Path::Blocking) return exchange_blocking(std::move(t), std::move(r));
  return run_sync(exchange(std::move(t), std::move(r)));
}

inline std::string outcome(const core::ExchangeResult& r) {
  return r ? "status " + std::to_string(r->status) : r.error().debug();
}

}  // namespace veltrane::testing
