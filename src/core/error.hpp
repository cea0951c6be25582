// The HTTP core's one error type, and the errors it wraps.
//
// Every way a request can fail inside the core ends as a `CoreError`. Its
// display text becomes the Python exception's message, and the Python layer
// picks the exception class from words in that text, so the texts built by
// `display()` are behaviour, not decoration.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/http.hpp"
#include "json/error.hpp"

namespace veltrane::core {

// The URL parser's error kinds, in the parser's order (the numbering is part
// of the contract: 0 = EmptyHost ... 9 = Overflow).
enum class UrlErrorKind : std::uint8_t {
  EmptyHost,
  IdnaError,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
  RelativeUrlWithCannotBeABaseBase,
  SetHostOnCannotBeABaseUrl,
  Overflow,
};

// "empty host", "invalid port number", "relative URL without a base", ...
std::string_view url_error_text(UrlErrorKind kind) noexcept;
// The variant name, e.g. "EmptyHost" (debug form).
std::string_view url_error_name(UrlErrorKind kind) noexcept;

// The HTTP client's error value: what failed and, when a request was involved,
// on which URL. The URL is kept with any user name or password removed, so
// that no credential reaches an error text.
struct HttpError {
  enum class Kind : std::uint8_t {
    Builder,  // the client could not be built, or refused the request (bad scheme)
    Request,  // the request could not be sent or its answer did not arrive
    Body,     // the answer's head arrived but its body could not be read
  };
  Kind kind = Kind::Request;
  std::string url;       // redacted request URL; empty when no request was involved
  int curl_code = 0;     // libcurl's CURLcode when libcurl reported the failure
  std::string detail;    // libcurl's own description; shown only in the debug form
  // Body only: the head that did arrive. An error answer is still that answer
  // when its body breaks off (send.hpp), so its status and headers are kept.
  std::uint16_t status = 0;
  Headers headers;
  // A local resource that ran out on the way ("Too many open files"); the
  // one detail the text tells, since the caller can act on it.
  std::string cause;
  // The errno behind `cause` (ENOMEM: memory ran out, for instance for a
  // body that could not be stored); 0 when there is no cause.
  int cause_errno = 0;

  // Memory, not the network, failed the request.
  bool out_of_memory() const noexcept { return cause_errno == ENOMEM; }

  // libcurl's "operation timed out" (the whole-request or the connect timeout).
  bool timed_out() const noexcept { return curl_code == 28; }

  // One line: "builder error", "error sending request for url (<url>)",
  // "error reading response body for url (<url>)", followed by ": <cause>"
  // when a local resource ran out. Never contains the word "timeout", even
  // when the time-out fired.
  std::string text() const;
  std::string debug() const;
  friend bool operator==(const HttpError&, const HttpError&) = default;
};

class CoreError {
 public:
  struct Api {
    std::uint16_t status = 0;
    std::string message;
    friend bool operator==(const Api&, const Api&) = default;
  };
  struct Authentication {
    std::string message;
    friend bool operator==(const Authentication&, const Authentication&) = default;
  };
  struct Validation {
    std::string message;
    friend bool operator==(const Validation&, const Validation&) = default;
  };
  struct RateLimit {
    std::string message;
    friend bool operator==(const RateLimit&, const RateLimit&) = default;
  };
  struct Timeout {
    friend bool operator==(const Timeout&, const Timeout&) = default;
  };
  struct Network {
    HttpError error;
    friend bool operator==(const Network&, const Network&) = default;
  };
  struct Serialization {
    json::Error error;
    friend bool operator==(const Serialization&, const Serialization&) = default;
  };
  struct Url {
    UrlErrorKind kind = UrlErrorKind::EmptyHost;
    friend bool operator==(const Url&, const Url&) = default;
  };

  // Same order as the alternatives of `Variant`.
  enum class Kind : std::uint8_t {
    Api, Authentication, Validation, RateLimit, Timeout, Network, Serialization, Url
  };
  using Variant =
      std::variant<Api, Authentication, Validation, RateLimit, Timeout, Network, Serialization, Url>;

  CoreError(Api v) : v_(std::move(v)) {}
  CoreError(Authentication v) : v_(std::move(v)) {}
  CoreError(Validation v) : v_(std::move(v)) {}
  CoreError(RateLimit v) : v_(std::move(v)) {}
  CoreError(Timeout v) : v_(v) {}
  CoreError(Network v) : v_(std::move(v)) {}
  CoreError(Serialization v) : v_(std::move(v)) {}
  CoreError(Url v) : v_(v) {}
  // The conversions the rest of the core relies on; each keeps the wrapped value.
  CoreError(HttpError e) : v_(Network{std::move(e)}) {}
  CoreError(json::Error e) : v_(Serialization{std::move(e)}) {}
  CoreError(UrlErrorKind k) : v_(Url{k}) {}

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  const Variant& value() const noexcept { return v_; }
  Variant& value() noexcept { return v_; }
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&v_); }

  // The one-line display text: "API error: 404 - ...", "Request timeout", ...
  std::string display() const;
  // The structural form: `Api { status: 404, message: "..." }`, `Timeout`, ...
  std::string debug() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  Variant v_;
};

// The error for a non-2xx answer: the message is the body's string member
// "error" (or, without one, its string member "message"), else the whole body
// text; the status picks the variant (400 Validation, 401/403 Authentication,
// 408 Timeout, 429 RateLimit, any other Api).
CoreError core_error_from_status(std::uint16_t status, std::string_view body);

// Rust-style debug quoting of a text: "a\"b\n" -> "\"a\\\"b\\n\"".
// A URL as error texts show it: cut short when very long.
std::string shown_url(std::string_view url);
std::string debug_quote(std::string_view text);

}  // namespace veltrane::core
