/*
 * Turns failures of the HTTP core into text, and an error answer's status and body into a
 * CoreError. display() gives the message a caller sees, and debug() the structural form, which
 * also carries details such as libcurl's code. Both visit the variant, and a network failure is
 * passed on to HttpError's text() or debug(), which shorten the URL through shown_url(). Free text
 * in the debug forms goes through debug_quote(), so quotes and line breaks inside it cannot be
 * mistaken for the structure around it. Nothing here keeps state between calls.
 */
#include "core/error.hpp"

#include <array>
#include <cstdio>
#include <optional>

#include "json/reader.hpp"
#include "json/value.hpp"

namespace veltrane::core {

std::string_view url_error_text(UrlErrorKind kind) noexcept {
  switch (kind) {
    case UrlErrorKind::EmptyHost: return "empty host";
    case UrlErrorKind::IdnaError: return "invalid international domain name";
    case UrlErrorKind::InvalidPort: return "invalid port number";
    case UrlErrorKind::InvalidIpv4Address: return "invalid IPv4 address";
    case UrlErrorKind::InvalidIpv6Address: return "invalid IPv6 address";
    case UrlErrorKind::InvalidDomainCharacter: return "invalid domain character";
    case UrlErrorKind::RelativeUrlWithoutBase: return "relative URL without a base";
    case UrlErrorKind::RelativeUrlWithCannotBeABaseBase:
      return "relative URL with a cannot-be-a-base base";
    case UrlErrorKind::SetHostOnCannotBeABaseUrl:
      return "a cannot-be-a-base URL doesn\u2019t have a host to set";
    case UrlErrorKind::Overflow: return "URLs more than 4 GB are not supported";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so that a compiler
  // can warn when a new kind is given no text.
  return "invalid URL";
}

std::string_view url_error_name(UrlErrorKind kind) noexcept {
  // Indexed by the enumerator's number, so the order must match UrlErrorKind: InvalidPort is 2 and
  // picks the third name. A new kind needs its name at the same position, and the array's size
  // raised.
  static constexpr std::array<std::string_view, 10> names = {
      "EmptyHost",          "IdnaError",
      "InvalidPort",        "InvalidIpv4Address",
      "InvalidIpv6Address", "InvalidDomainCharacter",
      "RelativeUrlWithoutBase", "RelativeUrlWithCannotBeABaseBase",
      "SetHostOnCannotBeABaseUrl", "Overflow"};
  auto i = static_cast<std::size_t>(kind);
  return i < names.size() ? names[i] : std::string_view("Unknown");
}

std::string shown_url(std::string_view url) {
  // A URL of a megabyte would bury the message (a caller can send one: a
  // long query value); the start names the request well enough.
  constexpr std::size_t kShown = 1024;
  // Sizes are in bytes: a URL of 1024 is shown whole, while one of 5000 becomes its first 1024
  // followed by "... (5000 bytes)".
  if (url.size() <= kShown) return std::string(url);
  std::string out(url.substr(0, kShown));
  out += "... (";
  out += std::to_string(url.size());
  out += " bytes)";
  return out;
}

std::string HttpError::text() const {
  std::string out;
  switch (kind) {
    case Kind::Builder: out = "builder error"; break;
    case Kind::Request: out = "error sending request"; break;
    case Kind::Body: out = "error reading response body"; break;
  }
  if (!url.empty()) {
    out += " for url (";
    out += shown_url(url);
    out += ')';
  }
  if (!cause.empty()) {
    out += ": ";
    out += cause;
  }
  return out;
}

std::string HttpError::debug() const {
  std::string out = "HttpError { kind: ";
  switch (kind) {
    case Kind::Builder: out += "Builder"; break;
    case Kind::Request: out += "Request"; break;
    case Kind::Body: out += "Body"; break;
  }
  // Members still at their empty or zero value are skipped, so a bare failure reads "HttpError {
  // kind: Request }". `cause`, `status` and `headers` are not part of this form.
  if (!url.empty()) out += ", url: " + debug_quote(shown_url(url));
  if (curl_code != 0) out += ", curl_code: " + std::to_string(curl_code);
  if (!detail.empty()) out += ", detail: " + debug_quote(detail);
  out += " }";
  return out;
}

std::string CoreError::display() const {
  // One overload for each alternative of the variant: std::visit does not compile if a new
  // alternative is left without one.
  struct V {
    std::string operator()(const Api& e) const {
      return "API error: " + std::to_string(e.status) + " - " + e.message;
    }
    std::string operator()(const Authentication& e) const { return "Authentication failed: " + e.message; }
    std::string operator()(const Validation& e) const { return "Validation error: " + e.message; }
    std::string operator()(const RateLimit& e) const { return "Rate limit exceeded: " + e.message; }
    // This fixed text belongs to the Timeout alternative alone. A time-out reported by libcurl and
    // held in a Network error is worded by HttpError::text() instead.
    std::string operator()(const Timeout&) const { return "Request timeout"; }
    std::string operator()(const Network& e) const { return "Network error: " + e.error.text(); }
    std::string operator()(const Serialization& e) const {
      return "Serialization error: " + e.error.text();
    }
    std::string operator()(const Url& e) const {
      return "URL error: " + std::string(url_error_text(e.kind));
    }
  };
  return std::visit(V{}, v_);
}

std::string CoreError::debug() const {
  struct V {
    std::string operator()(const Api& e) const {
      return "Api { status: " + std::to_string(e.status) + ", message: " + debug_quote(e.message) + " }";
    }
    std::string operator()(const Authentication& e) const {
      return "Authentication(" + debug_quote(e.message) + ")";
    }
    std::string operator()(const Validation& e) const { return "Validation(" + debug_quote(e.message) + ")"; }
    std::string operator()(const RateLimit& e) const { return "RateLimit(" + debug_quote(e.message) + ")"; }
    std::string operator()(const Timeout&) const { return "Timeout"; }
    std::string operator()(const Network& e) const { return "Network(" + e.error.debug() + ")"; }
    std::string operator()(const Serialization& e) const {
      return "Serialization(Error(" + debug_quote(e.error.description) + ", line: " +
             std::to_string(e.error.line) + ", column: " + std::to_string(e.error.column) + "))";
    }
    std::string operator()(const Url& e) const { return "Url(" + std::string(url_error_name(e.kind)) + ")"; }
  };
  return std::visit(V{}, v_);
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  // Read as unsigned, so that bytes of 0x80 and above, as in UTF-8 text, are not negative where
  // char is signed: they would then pass the `< 0x20` test and be escaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// The message of an error answer: the string member "error" of a JSON object
// body, else (without an "error" member) its string member "message", else
// the body text exactly as received.
std::string error_message_from_body(std::string_view body) {
  auto value = json::read_value(body);
  if (!value || value->kind() != json::Kind::Object) return std::string(body);
  // "message" is looked up only when "error" is absent. An "error" that is not a string still
  // wins, so {"error": {"code": 1}, "message": "x"} yields the whole body, not "x".
  const json::Value* chosen = value->find("error");
  if (!chosen) chosen = value->find("message");
  if (chosen && chosen->kind() == json::Kind::String) return std::string(chosen->as_string());
  return std::string(body);
}

}  // namespace

CoreError core_error_from_status(std::uint16_t status, std::string_view body) {
  // Decided before the body is read, since Timeout carries no message.
  if (status == 408) return CoreError::Timeout{};
  std::string message = error_message_from_body(body);
  switch (status) {
    case 400: return CoreError::Validation{std::move(message)};
    case 401:
    case 403: return CoreError::Authentication{std::move(message)};
    case 429: return CoreError::RateLimit{std::move(message)};
    // Takes whatever status is left, a 2xx included, so the caller must have established that the
    // answer is an error. Api alone keeps the number, as its variant does not imply it.
    default: return CoreError::Api{status, std::move(message)};
  }
}

}  // namespace veltrane::core
