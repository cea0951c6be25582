/*
 * Collects query pairs on a request and writes the text that goes into its URL. The push functions
 * move the request through and store values unescaped, the number and bool ones by way of
 * query_text. append_query_pairs escapes names and values as it writes them, so a value escaped
 * beforehand would be escaped twice. Path segments have their own escaping, with different rules.
 */
#include "core/request.hpp"

#include <charconv>
#include <cmath>

#include "json/writer.hpp"

namespace veltrane::core {

Request request_push_str(Request request, std::string_view name, std::string value) {
  request.query.push_back(QueryPair{std::string(name), std::move(value)});
  return request;
}

Request request_push_each(Request request, std::string_view name, std::vector<std::string> values) {
  request.query.reserve(request.query.size() + values.size());
  // The name is repeated for each value: "slug" with a and b ends as slug=a&slug=b, and an empty
  // list adds nothing.
  for (auto& v : values) request.query.push_back(QueryPair{std::string(name), std::move(v)});
  return request;
}

Request request_push_u32(Request request, std::string_view name, std::uint32_t value) {
  return request_push_str(std::move(request), name, query_text(value));
}

Request request_push_i64(Request request, std::string_view name, std::int64_t value) {
  return request_push_str(std::move(request), name, query_text(value));
}

Request request_push_bool(Request request, std::string_view name, bool value) {
  return request_push_str(std::move(request), name, query_text(value));
}

namespace {
template <class Int>
std::string decimal(Int v) {
  // The longest 64-bit value takes 20 characters, so the conversion cannot run out of room. It
  // writes no terminator, hence the length taken from r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
}  // namespace

std::string query_text(const std::string& v) { return v; }
std::string query_text(bool v) { return v ? "true" : "false"; }
std::string query_text(std::uint32_t v) { return decimal(v); }
std::string query_text(std::uint64_t v) { return decimal(v); }
std::string query_text(std::int32_t v) { return decimal(v); }
std::string query_text(std::int64_t v) { return decimal(v); }

std::string query_text(double v) {
  if (std::isnan(v)) return "NaN";
  // An infinity keeps its sign, a NaN does not; only finite values reach the JSON writer.
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  json::append_float_positional(out, v);
  return out;
}

std::expected<std::string, CoreError> path_segment(std::string_view text, std::string_view what) {
  // Only the whole text is compared, so "..." passes. Escaping could not help here because "." is
  // an unreserved byte.
  if (text == "." || text == "..") {
    std::string message(what);
    message += " must not be \".\" or \"..\"";
    return std::unexpected(CoreError(CoreError::Validation{std::move(message)}));
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes are read as unsigned so that one above 0x7F cannot give a negative index into kHex;
  // 0xE9 becomes "%E9".
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// Unlike path_segment, this leaves "*" plain and escapes "~". A literal plus becomes "%2B", which
// keeps it distinct from a space: "a b+c" gives "a+b%2Bc".
void append_form_urlencoded(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
}

void append_query_pairs(std::string& url, std::span<const QueryPair> pairs) {
  if (pairs.empty()) return;
  // A fragment (never sent) stays after the query.
  std::string fragment;
  // The fragment is cut off before the search for "?", since a "?" inside it does not start a
  // query.
  if (auto hash = url.find('#'); hash != std::string::npos) {
    fragment = url.substr(hash);
    url.erase(hash);
  }
  // Adding limit=10 to "/tags?x=1#top" gives "/tags?x=1&limit=10#top"; after a bare trailing "?"
  // the first pair follows without "&".
  auto q = url.find('?');
  bool first = true;
  if (q == std::string::npos) {
    url += '?';
  } else if (q + 1 < url.size()) {
    first = false;  // a non-empty query: "&" before the first pair
  }
  for (const auto& p : pairs) {
    if (!first) url += '&';
    first = false;
    append_form_urlencoded(url, p.name);
    url += '=';
    append_form_urlencoded(url, p.value);
  }
  url += fragment;
}

}  // namespace veltrane::core
