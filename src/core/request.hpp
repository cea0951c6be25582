// A route call being put together: client copy, method, path, query pairs,
// headers and body text; everything the send pipeline needs to send it.
//
// Route builders chain the push operations; each takes the request by value
// and returns it with its pair(s) at the end of the list:
//
//   auto r = request_push_u32(Request(client, "/tags"), "limit", 10);
//   r = request_push_each(std::move(r), "slug", {"a", "b"});
//
// The pairs reach the URL at send time, form-urlencoded, in push order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/client.hpp"
#include "core/error.hpp"
#include "core/http.hpp"

namespace veltrane::core {

struct QueryPair {
  std::string name;
  std::string value;
  friend bool operator==(const QueryPair&, const QueryPair&) = default;
};

struct Request {
  Request(HttpClient c, std::string p) : client(std::move(c)), path(std::move(p)) {}
  Request(HttpClient c, Method m, std::string p)
      : client(std::move(c)), method(m), path(std::move(p)) {}
  HttpClient client;
  Method method = Method::Get;  // GET, POST, PUT or DELETE; the pipeline refuses others
  std::string path;  // begins with "/"; may carry its own query text; matched by the quotas
  std::vector<QueryPair> query;
  HeaderList headers;               // sent on every attempt, before the service's own
  std::optional<std::string> body;  // sent with POST, PUT and DELETE as JSON; never with GET
};

// A query value's text: a text as it is, a bool "true"/"false", an integer
// in decimal, a float as the shortest run of digits that reads back as the
// same double, laid out positionally, never with an exponent (2^60 + 1 is
// 1152921504606847000, not its exact expansion); "NaN", "inf", "-inf".
std::string query_text(const std::string& v);
std::string query_text(bool v);
std::string query_text(std::uint32_t v);
std::string query_text(std::uint64_t v);
std::string query_text(std::int32_t v);
std::string query_text(std::int64_t v);
std::string query_text(double v);

Request request_push_str(Request request, std::string_view name, std::string value);
Request request_push_each(Request request, std::string_view name, std::vector<std::string> values);
Request request_push_u32(Request request, std::string_view name, std::uint32_t value);
Request request_push_i64(Request request, std::string_view name, std::int64_t value);
Request request_push_bool(Request request, std::string_view name, bool value);

// Caller text as one URL path segment: RFC 3986 unreserved bytes as they
// are, every other byte as "%XX" (upper-case hex), so "/", "?" and "#"
// cannot end the segment. "." and ".." would still climb a level when the
// URL is joined: they are refused with a Validation error
// ("<what> must not be \".\" or \"..\""), before any request is made.
std::expected<std::string, CoreError> path_segment(std::string_view text, std::string_view what);

// application/x-www-form-urlencoded bytes: ASCII letters, digits and "*-._"
// as they are, space as "+", every other byte as "%XX" (upper-case hex).
void append_form_urlencoded(std::string& out, std::string_view text);

// Appends the pairs to the URL's query: "?" when it has none, "&" after a
// non-empty one; "name=value" joined by "&". A fragment stays at the end.
void append_query_pairs(std::string& url, std::span<const QueryPair> pairs);

}  // namespace veltrane::core
