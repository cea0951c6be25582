// A route call being put together: client copy, path and query pairs.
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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/client.hpp"

namespace veltrane::core {

struct QueryPair {
  std::string name;
  std::string value;
  friend bool operator==(const QueryPair&, const QueryPair&) = default;
};

struct Request {
  Request(HttpClient c, std::string p) : client(std::move(c)), path(std::move(p)) {}
  HttpClient client;
  std::string path;  // begins with "/"; may carry its own query text
  std::vector<QueryPair> query;
};

Request request_push_str(Request request, std::string_view name, std::string value);
Request request_push_each(Request request, std::string_view name, std::vector<std::string> values);
Request request_push_u32(Request request, std::string_view name, std::uint32_t value);
Request request_push_i64(Request request, std::string_view name, std::int64_t value);
Request request_push_bool(Request request, std::string_view name, bool value);

// application/x-www-form-urlencoded bytes: ASCII letters, digits and "*-._"
// as they are, space as "+", every other byte as "%XX" (upper-case hex).
void append_form_urlencoded(std::string& out, std::string_view text);

// Appends the pairs to the URL's query: "?" when it has none, "&" after a
// non-empty one; "name=value" joined by "&". A fragment stays at the end.
void append_query_pairs(std::string& url, std::span<const QueryPair> pairs);

}  // namespace veltrane::core
