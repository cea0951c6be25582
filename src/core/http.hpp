// The HTTP model shared by the transport and the send pipeline: methods,
// header blocks, one request as the transport sends it, one answer, and the
// proxy settings a client resolves once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::core {

enum class Method : std::uint8_t { Get, Post, Put, Delete, Head, Options, Patch };

// "GET", "POST", ...
std::string_view method_name(Method m) noexcept;

// ASCII letters compared without regard to case; every other byte exactly.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// Request header lines, sent in this order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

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
  friend bool operator==(const Headers&, const Headers&) = default;

 private:
  static std::string_view trim(std::string_view v) noexcept;
  std::string raw_;  // "Name: value\n" per header
};

// One answer: status, headers and the whole body as received (bytes).
struct Response {
  std::uint16_t status = 0;
  Headers headers;
  std::string body;
  // The transport found the whole body well-formed UTF-8 while it arrived,
  // so reading it as text needs no second pass over it.
  bool body_is_utf8 = false;
};

// One request as the transport sends it. The transport adds no header of its
// own beyond libcurl's (Host, "Accept: */*", Content-Length) and an empty
// "Expect:" that keeps libcurl from waiting for "100 Continue".
struct HttpRequest {
  Method method = Method::Get;
  std::string url;                 // absolute, query included
  HeaderList headers;              // sent in this order
  std::optional<std::string> body;  // sent as is when present
  // Only the head of a 2xx answer is wanted (health checks): the exchange
  // completes once the final answer's header block has ended, with an empty
  // body, and the connection is closed rather than drained. Any other status
  // is read whole, because its body is the error message.
  bool head_only_on_success = false;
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

}  // namespace veltrane::core
