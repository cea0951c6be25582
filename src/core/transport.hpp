// The HTTP transport: libcurl's multi interface on a thread of its own.
//
// One `Transport` is one connection pool. A dedicated transport thread owns
// the multi handle and every easy handle (libcurl handles belong to one
// thread) and sleeps in curl_multi_poll. Requests and cancellations reach it
// through a locked queue plus curl_multi_wakeup, the only cross-thread curl
// call. A finished transfer is posted back to the awaiting operation's
// executor, with work tracked so the awaiting io_context stays alive.
//
// `async_exchange` is an Asio asynchronous operation with per-operation
// cancellation: cancelling it (any cancellation type) removes the transfer on
// the transport thread and completes the handler with operation_aborted.
// Whatever the transfer produced afterwards is dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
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

namespace veltrane::core {

enum class Method : std::uint8_t { Get, Post, Put, Delete, Head, Options, Patch };

// "GET", "POST", ...
std::string_view method_name(Method m) noexcept;

// The header block of the final answer (informational answers and a proxy's
// CONNECT answer are dropped), kept as received: "Name: value" lines.
class Headers {
 public:
  // The first value of the named header, names compared without regard to
  // ASCII case, with blanks and tabs at both ends removed; none when absent.
  std::optional<std::string_view> get(std::string_view name) const noexcept;

  // Calls f(name, value) for every header in the order received.
  template <class F>
  void for_each(F&& f) const {
    std::string_view rest = raw_;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      f(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
  }

  // Adds one header; used by the transport and by tests.
  void add(std::string_view name, std::string_view value);
  // Adds one raw header line as libcurl hands it over (with or without CRLF).
  void add_line(std::string_view line);
  void clear() noexcept { raw_.clear(); }
  bool empty() const noexcept { return raw_.empty(); }

 private:
  static std::string_view trim(std::string_view v) noexcept;
  std::string raw_;  // "Name: value\n" per header
};

// One answer: status, headers and the whole body as received (bytes).
struct Response {
  std::uint16_t status = 0;
  Headers headers;
  std::string body;
};

// One request as the transport sends it. The transport adds no header of its
// own beyond libcurl's (Host, "Accept: */*", Content-Length) and an empty
// "Expect:" that keeps libcurl from waiting for "100 Continue".
struct HttpRequest {
  Method method = Method::Get;
  std::string url;                                          // absolute, query included
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::optional<std::string> body;                           // sent as is when present
};

// Proxy settings resolved once (libcurl would otherwise call getenv on every
// transfer, racing with writes to os.environ).
struct ProxySettings {
  std::string http;      // proxy for http URLs; empty = direct
  std::string https;     // proxy for https URLs; empty = direct
  std::string no_proxy;  // libcurl's CURLOPT_NOPROXY list; empty = none

  // Lower-case http_proxy (never upper-case HTTP_PROXY, which a CGI request
  // can set through the "Proxy:" header), https_proxy / HTTPS_PROXY,
  // all_proxy / ALL_PROXY as the fallback of both, no_proxy / NO_PROXY.
  // Lower case wins where both exist; empty values count as unset.
  static ProxySettings from_environment();
  friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};

struct TransportConfig {
  std::uint64_t timeout_ms = 30000;  // whole request; 0 = every request times out at once
  std::uint64_t pool_size = 10;      // idle connections kept; 0 = no reuse
  std::uint64_t max_concurrent = 0;  // sizing hint for the connection cache; 0 = none
  ProxySettings proxies;
};

using ExchangeResult = std::expected<Response, HttpError>;
using ExchangeSignature = void(boost::system::error_code, ExchangeResult);

class Transport {
 public:
  // Starts the transport thread. Fails with a Builder error when libcurl
  // or the thread cannot be set up.
  static std::expected<std::shared_ptr<Transport>, HttpError> create(TransportConfig config);

  ~Transport();  // stops and joins the transport thread
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends one request and completes with the whole answer (status, headers,
  // body) or the HTTP client's error. The error code is operation_aborted
  // when the operation was cancelled, otherwise success.
  // The Transport must outlive the operation; a copy of the HttpClient held
  // by the awaiting coroutine sees to that. Destroying the Transport abandons
  // its pending operations (their handlers are destroyed, never called).
  template <class Token>
  auto async_exchange(HttpRequest request, Token&& token) {
    return boost::asio::async_initiate<Token, ExchangeSignature>(
        [](auto handler, std::shared_ptr<Impl> impl, HttpRequest req) {
          // The completion is posted from the transport thread to the
          // handler's own executor, with work tracked until then.
          boost::asio::any_io_executor ex = boost::asio::prefer(
              boost::asio::get_associated_executor(handler),
              boost::asio::execution::outstanding_work.tracked);
          start(impl, std::move(req), std::move(handler), std::move(ex));
        },
        token, impl_, std::move(request));
  }

  const TransportConfig& config() const noexcept;

  class Impl;

 private:
  explicit Transport(std::shared_ptr<Impl> impl);
  static void start(const std::shared_ptr<Impl>& impl, HttpRequest request,
                    boost::asio::any_completion_handler<ExchangeSignature> handler,
                    boost::asio::any_io_executor ex);
  std::shared_ptr<Impl> impl_;  // also held by pending transfers
};

// curl_global_init, once per process; called by Transport::create.
void ensure_curl_global_init();

}  // namespace veltrane::core
