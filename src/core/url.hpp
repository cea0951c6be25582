// Absolute URLs: parse once, join request paths onto them, and keep
// credentials out of messages. The reading is the WHATWG URL Standard's
// basic URL parser, done here, so that what is accepted, how it is written
// and which error kind a refusal gets never follow the libcurl that is
// linked; libcurl is only ever handed the serialized (ASCII) result.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace veltrane::core {

class ParsedUrl {
 public:
  // Parses an absolute URL without a base. Any scheme parses; whether the
  // transport will send to it is decided per request.
  static std::expected<ParsedUrl, UrlErrorKind> parse(std::string_view text);

  // Resolves `reference` against this URL as the URL parser does with this
  // URL as the base: a path beginning with "/" replaces this URL's path,
  // query and fragment, a query written in the reference stays,
  // percent-escapes are kept as they are. Returns the joined URL's text.
  std::expected<std::string, UrlErrorKind> join(std::string_view reference) const;

  // The serialized URL (the Standard's href): ASCII, already encoded.
  const std::string& text() const noexcept { return text_; }

 private:
  ParsedUrl() = default;
  std::string text_;
  std::uint32_t path_start_ = 0;  // where the path begins in text_
  bool special_ = false;          // http, https, ws, wss, ftp (file is read apart)
  bool joins_plainly_ = false;    // a "/path" reference is appended at path_start_
  bool opaque_path_ = false;      // "mailto:x": nothing relative joins onto it
};

// The longest URL libcurl takes (its own limit on a URL text).
inline constexpr std::size_t kMaxUrlBytes = 8000000;

// UTS #46 ToASCII with the settings the Standard's domain to ASCII gives it
// (nontransitional, no STD3 rules, joiners and bidi checked, hyphens and DNS
// lengths unchecked): the ASCII domain, or IdnaError when ToASCII records an
// error those settings check. A domain longer than `run_bytes` is converted
// in runs of whole labels of about that size, with the same result as one
// conversion of the whole.
inline constexpr std::size_t kUts46RunBytes = 1024;
std::expected<std::string, UrlErrorKind> uts46_to_ascii(std::string_view domain,
                                                        std::size_t run_bytes = kUts46RunBytes);

// A serialized URL with any "user:password@" removed from its authority,
// for texts that reach messages. Other parts are left as they are: a URL
// whose scheme is not followed by "//" has no authority.
std::string redact_userinfo(std::string_view url);

}  // namespace veltrane::core
