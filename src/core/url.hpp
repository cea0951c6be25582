// Absolute URLs: parse once, join request paths onto them, and keep
// credentials out of messages. libcurl's URL API does the parsing.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace veltrane::core {

class ParsedUrl {
 public:
  // Parses an absolute URL without a base. Any scheme parses; whether the
  // transport will send to it is decided per request.
  static std::expected<ParsedUrl, UrlErrorKind> parse(std::string_view text);

  // Resolves `reference` against this URL as a relative reference: a path
  // beginning with "/" replaces this URL's path and query, a query written in
  // the reference stays, percent-escapes are kept as they are. Returns the
  // joined URL's text.
  std::expected<std::string, UrlErrorKind> join(std::string_view reference) const;

  // The normalised text of the URL.
  const std::string& text() const noexcept { return text_; }

  struct Handle;

 private:
  ParsedUrl() = default;
  std::string text_;
  std::shared_ptr<const Handle> handle_;  // immutable once parsed; shared by copies
  bool cannot_be_a_base_ = false;         // "mailto:x" and the like: nothing joins onto it
};

// The longest URL libcurl takes (its own limit on a URL text).
inline constexpr std::size_t kMaxUrlBytes = 8000000;

// The URL with any "user:password@" removed from its authority, for texts
// that reach messages. Other parts are left as they are.
std::string redact_userinfo(std::string_view url);

}  // namespace veltrane::core
