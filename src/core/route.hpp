// Routes as rows: a route is its method, its path pattern, its parameters
// in the order they push query pairs, and its answer record. One generic
// builder turns a row and the call's arguments into a `Request`; the send
// pipeline (send.hpp) runs it.
//
//   inline constexpr auto kBook = core::route<OrderBook>(
//       core::Method::Get, "/book", core::query<std::string>("token_id"));
//   inline constexpr auto kMarket = core::route<ClobMarket>(
//       core::Method::Get, "/markets/{}", core::segment("condition_id"));
//   inline constexpr auto kTags = core::route<std::vector<Tag>>(
//       core::Method::Get, "/tags", core::query<std::optional<std::uint32_t>>("limit"),
//       core::query<std::vector<std::string>>("slug"));
//
//   std::expected<Request, CoreError> r = build_request(kBook, client, std::string("123"));
//
// Parameter kinds (each row lists them in call order):
//   query<T>(key)        one pair "key=text" per value: a text as it is, a
//                        bool "true"/"false", an integer in decimal, a float
//                        as its shortest round-trip text without exponent;
//                        std::optional<T> pushes nothing when empty and
//                        std::vector<T> one pair per element, in order.
//   query_as<T, Text>(key) the same for a value written by `Text(value)`
//                        (an enumeration's wire text).
//   segment(what)        text for the next "{}" of the path, escaped as one
//                        segment; "." and ".." are refused before anything is
//                        sent (a Validation error naming `what`).
//   member<T>(key) / member_as<T, Text>(key)
//                        a member of the JSON object sent as the body (keys
//                        sorted, compact), for the few routes that post one.
// An answer that its record's field rows do not describe (a bare integer
// that the record holds as {"time": n}) names its own reader:
//   route<ServerTime>(Method::Get, "/time").read_with(&read_server_time)
// and read_answer / read_answer_value read any row's answer text.
// The pairs reach the URL form-urlencoded when the request is sent.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/client.hpp"
#include "core/error.hpp"
#include "core/http.hpp"
#include "core/request.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace veltrane::core {

// ---- parameter kinds ---------------------------------------------------------

template <class T>
struct Query {
  using value_type = T;
  std::string_view key;
};
template <class T, auto Text>
struct QueryAs {
  using value_type = T;
  std::string_view key;
};
struct Segment {
  using value_type = std::string;
  std::string_view what;
};
template <class T>
struct Member {
  using value_type = T;
  std::string_view key;
};
template <class T, auto Text>
struct MemberAs {
  using value_type = T;
  std::string_view key;
};

template <class T>
constexpr Query<T> query(std::string_view key) {
  return {key};
}
template <class T, auto Text>
constexpr QueryAs<T, Text> query_as(std::string_view key) {
  return {key};
}
constexpr Segment segment(std::string_view what) { return {what}; }
template <class T>
constexpr Member<T> member(std::string_view key) {
  return {key};
}
template <class T, auto Text>
constexpr MemberAs<T, Text> member_as(std::string_view key) {
  return {key};
}

// ---- rows --------------------------------------------------------------------

template <class Answer>
using AnswerReader = std::expected<Answer, json::Error> (*)(std::string_view text);

template <class Answer, class... Params>
struct Route {
  using answer_type = Answer;
  using arg_types = std::tuple<typename Params::value_type...>;
  Method method;
  std::string_view path;  // "{}" marks a segment, filled in parameter order
  std::tuple<Params...> params;
  // The answer's own reader, for an answer whose text is not what the
  // record's field rows describe (a bare value the record wraps, say); none:
  // the record's generic reader.
  AnswerReader<Answer> reader = nullptr;

  constexpr Route read_with(AnswerReader<Answer> r) const {
    Route out = *this;
    out.reader = r;
    return out;
  }
};

template <class Answer, class... Params>
constexpr Route<Answer, Params...> route(Method method, std::string_view path, Params... params) {
  return {method, path, std::tuple<Params...>(params...)};
}

namespace detail {

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;
template <class T>
inline constexpr bool is_vector_v = false;
template <class T>
inline constexpr bool is_vector_v<std::vector<T>> = true;

// What building a request collects before it is assembled.
struct Parts {
  std::vector<std::string> segments;
  std::vector<QueryPair> query;
  std::optional<json::ObjectBuilder> body;
  std::optional<CoreError> failed;
};

template <class T, class Write>
void each_value(const T& v, Write write) {
  if constexpr (is_optional_v<T>) {
    if (v) each_value(*v, write);
  } else if constexpr (is_vector_v<T>) {
    for (const auto& item : v) each_value(item, write);
  } else {
    write(v);
  }
}

template <class T>
void add(Parts& parts, const Query<T>& p, const T& v) {
  each_value(v, [&](const auto& x) { parts.query.push_back({std::string(p.key), query_text(x)}); });
}
template <class T, auto Text>
void add(Parts& parts, const QueryAs<T, Text>& p, const T& v) {
  each_value(v, [&](const auto& x) { parts.query.push_back({std::string(p.key), std::string(Text(x))}); });
}
inline void add(Parts& parts, const Segment& p, const std::string& v) {
  if (parts.failed) return;
  std::expected<std::string, CoreError> s = path_segment(v, p.what);
  if (!s)
    parts.failed.emplace(std::move(s.error()));
  else
    parts.segments.push_back(std::move(*s));
}
template <class T>
void add(Parts& parts, const Member<T>& p, const T& v) {
  if (!parts.body) parts.body.emplace(4);
  parts.body->put(std::string(p.key), json::to_value(v));
}
template <class T, auto Text>
void add(Parts& parts, const MemberAs<T, Text>& p, const T& v) {
  if (!parts.body) parts.body.emplace(4);
  parts.body->put(std::string(p.key), json::Value::string(std::string(Text(v))));
}

// The path with each "{}" replaced by the next segment.
std::string fill_path(std::string_view pattern, const std::vector<std::string>& segments);

}  // namespace detail

// The request of one call of `row`: its method, its path with the segments
// filled in, its query pairs in parameter order and its JSON body, if any.
// Fails only on a refused segment.
template <class Answer, class... Params, class... Args>
  requires(sizeof...(Params) == sizeof...(Args))
std::expected<Request, CoreError> build_request(const Route<Answer, Params...>& row,
                                                HttpClient client, Args&&... args) {
  detail::Parts parts;
  std::apply(
      [&](const auto&... p) {
        (detail::add(parts, p,
                     static_cast<const typename std::remove_cvref_t<decltype(p)>::value_type&>(args)),
         ...);
      },
      row.params);
  if (parts.failed) return std::unexpected(std::move(*parts.failed));
  Request request(std::move(client), row.method, detail::fill_path(row.path, parts.segments));
  request.query = std::move(parts.query);
  if (parts.body) request.body = json::to_compact(std::move(*parts.body).finish());
  return request;
}

// The answer of `row` read from the whole answer text (valid UTF-8; only
// whitespace may follow): by the row's own reader when it has one, else by
// the record's generic reader.
template <class Answer, class... Params>
std::expected<Answer, json::Error> read_answer(const Route<Answer, Params...>& row,
                                               std::string_view text) {
  if (row.reader != nullptr) return row.reader(text);
  return json::from_text<Answer>(text);
}

// The JSON value json::to_value gives for that answer. Without an own reader
// it is read in one pass (json::value_from_text), no record in between.
template <class Answer, class... Params>
std::expected<json::Value, json::Error> read_answer_value(const Route<Answer, Params...>& row,
                                                          std::string_view text) {
  if (row.reader == nullptr) return json::value_from_text<Answer>(text);
  std::expected<Answer, json::Error> answer = row.reader(text);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return json::to_value(*answer);
}

// read_answer_value of one row behind a type that is the same for every
// row, so that a sender taking it is compiled once for all rows (in a .cpp
// file) and not once per row wherever rows are called.
class ValueReader {
 public:
  template <class Answer, class... Params>
  explicit ValueReader(const Route<Answer, Params...>& row)
      : read_(&read_with<Answer>), own_(reinterpret_cast<void (*)()>(row.reader)) {}

  std::expected<json::Value, json::Error> operator()(std::string_view text) const {
    return read_(own_, text);
  }

 private:
  using Read = std::expected<json::Value, json::Error> (*)(void (*own)(), std::string_view text);

  // The row's own reader travels type-erased; only read_with<Answer> casts it back.
  template <class Answer>
  static std::expected<json::Value, json::Error> read_with(void (*own)(), std::string_view text) {
    Route<Answer> row{};
    row.reader = reinterpret_cast<AnswerReader<Answer>>(own);
    return read_answer_value(row, text);
  }

  Read read_;
  void (*own_)();
};

}  // namespace veltrane::core
