// What the trading-data record tests share. The records are read and shown
// as the catalogue's are, so the catalogue tests' helpers serve here too: an
// answer read both ways (into records then written, and in one pass into the
// value), and the Python class that a record's description makes. Added
// here: one member of the first record of an answer, cases whose bodies are
// made from a record's full member list, and those bodies.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "gamma_test_util.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace veltrane::data::test_util {

using gamma::test_util::python_class;
using gamma::test_util::read_written;
using gamma::test_util::Run;

// The answer read as R, in records or in one pass, and written as compact
// JSON; with a key, only that member of the first element (or of the
// record). An error shows as "error: " and the reader's message.
template <class R, const char* Key = nullptr>
std::string run(std::string_view body, bool one_pass) {
  std::expected<json::Value, json::Error> value = read_written<R>(body, one_pass);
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

// A table case whose body may be made at run time.
struct Case {
  std::string name;
  Run run;
  std::string body;
  std::string expected;  // compact JSON, or "error: " and the message
};

inline std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }
inline std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// One member of a record's object form: its key and its value as JSON text.
struct Member {
  std::string_view key;
  std::string_view value;
};

// The object of `members` in their order, with `first` put in front (each
// replacing the member of its key, if any) and the keys of `dropped` left
// out: `{"k":v,...}`.
inline std::string object_text(std::span<const Member> members,
                               std::initializer_list<Member> first = {},
                               std::initializer_list<std::string_view> dropped = {}) {
  std::string out = "{";
  auto put = [&](const Member& m) {
    if (out.size() > 1) out += ',';
    out.append("\"").append(m.key).append("\":").append(m.value);
  };
  for (const Member& m : first) put(m);
  for (const Member& m : members) {
    const bool replaced =
        std::any_of(first.begin(), first.end(), [&](const Member& f) { return f.key == m.key; });
    const bool left_out = std::find(dropped.begin(), dropped.end(), m.key) != dropped.end();
    if (!replaced && !left_out) put(m);
  }
  return out + "}";
}

// The array form of the first `count` members' values: `[v,...]`.
inline std::string array_text(std::span<const Member> members, std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count && i < members.size(); ++i) {
    if (i > 0) out += ',';
    out.append(members[i].value);
  }
  return out + "]";
}

}  // namespace veltrane::data::test_util
