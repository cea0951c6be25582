// What the second-generation record tests share beyond data_records_util.hpp:
// an answer read by a named reader (then only whitespace may follow) and
// written, or read in one pass into the value, shown as compact JSON; and a
// reader run with some nesting levels already taken.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "data_records_util.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace veltrane::data::v2::test_util {

using data::test_util::array_text;
using data::test_util::Case;
using data::test_util::case_name;
using data::test_util::Member;
using data::test_util::object_text;
using data::test_util::python_class;
using data::test_util::Run;

// The answer read by `ReadFn` and written, or in one pass; with a key, only
// that member of the record (or of the first record of a list). An error
// shows as "error: " and the reader's message.
template <auto ReadFn, const char* Key = nullptr>
std::string run(std::string_view body, bool one_pass) {
  using R = typename std::invoke_result_t<decltype(ReadFn), json::Reader&>::value_type;
  std::expected<json::Value, json::Error> value;
  if (one_pass) {
    value = json::value_from_text<R>(body);
  } else {
    json::Reader r(body);
    auto read = ReadFn(r);
    if (!read)
      value = std::unexpected(read.error());
    else if (!r.finish())
      value = std::unexpected(r.error());
    else
      value = json::to_value(*read);
  }
  if (!value) return "error: " + value.error().text();
  const json::Value* shown = &*value;
  if constexpr (Key != nullptr) {
    if (shown->kind() == json::Kind::Array) {
      if (shown->as_array().empty()) return "no element";
      shown = &shown->as_array().front();
    }
    shown = shown->find(Key);
    if (shown == nullptr) return std::string("no key ") + Key;
  }
  return json::to_compact(*shown);
}

// The reader run after `taken` nesting levels were taken by hand, standing
// for the values around the record.
template <auto ReadFn>
std::string read_with_levels_taken(int taken, const std::string& body) {
  json::Reader r(body);
  for (int i = 0; i < taken; ++i)
    if (!r.enter()) return "no level left to take";
  auto read = ReadFn(r);
  return read ? "read" : "error: " + read.error().text();
}

}  // namespace veltrane::data::v2::test_util
