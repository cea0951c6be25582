// What the trading-data record tests share: an answer read both ways (into
// records then written, and in one pass into the value), a table case, and
// the attributes of the Python class that a record's description makes.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace veltrane::data::test_util {

// The compact JSON of R read from `body` and written, or "error: " and the
// reader's message; `one_pass` reads straight into the written value.
template <class R>
std::string run(std::string_view body, bool one_pass) {
  std::expected<json::Value, json::Error> value;
  if (one_pass) {
    value = json::value_from_text<R>(body);
  } else {
    auto records = json::from_body<R>(body);
    if (records)
      value = json::to_value(*records);
    else
      value = std::unexpected(records.error());
  }
  if (!value) return "error: " + value.error().text();
  return json::to_compact(*value);
}

using Run = std::string (*)(std::string_view, bool);

struct Case {
  const char* name;
  Run run;
  std::string_view body;
  std::string_view expected;  // compact JSON, or "error: " and the message
};

inline std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

inline std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// Each case read both ways; the two must give the same text. Every test
// file that includes this header runs its tables through these two tests.
class Reading : public ::testing::TestWithParam<Case> {};

TEST_P(Reading, GivesTheWrittenValueOrTheError) {
  EXPECT_EQ(GetParam().run(GetParam().body, false), GetParam().expected);
}
TEST_P(Reading, InOnePassGivesTheSameValueOrError) {
  EXPECT_EQ(GetParam().run(GetParam().body, true), GetParam().expected);
}

// `run<R>` as a table's reader.
template <class R>
std::string read(std::string_view body, bool one_pass) {
  return run<R>(body, one_pass);
}

// The Python class of a record as its description makes it: the class name,
// then each attribute in order, followed by "=" and the written key it
// finds by the lookup rule (its camelCase form, then the name as written),
// or by "=?" when it finds none.
template <class R>
std::vector<std::string> python_class() {
  constexpr json::RecordOptions options = json::detail::record_options<R>();
  std::vector<std::string> out{
      std::string(options.class_name.empty() ? R::json_name : options.class_name)};
  for (const auto& row : R::json_fields()) {
    EXPECT_EQ(row.attr_pos, 0) << row.key;
    EXPECT_FALSE(row.fixed_key) << row.key;
    if (!row.exposed) continue;
    std::string name(row.attr);
    if (name.empty()) {
      for (char c : row.key) {
        if (options.naming == json::Naming::SnakeCase && c >= 'A' && c <= 'Z') {
          name += '_';
          c = static_cast<char>(c - 'A' + 'a');
        }
        name += c;
      }
    }
    std::string camel;
    bool upper = false;
    for (char c : name) {
      if (c == '_') {
        upper = true;
        continue;
      }
      camel += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      upper = false;
    }
    // The written object holds every field's written key; the first of the
    // two tries that is one of them wins.
    std::string found = "?";
    for (const std::string& attempt : {camel, name}) {
      bool hit = false;
      for (const auto& other : R::json_fields()) hit = hit || other.out_key() == attempt;
      if (hit) {
        found = attempt;
        break;
      }
    }
    out.push_back(name + "=" + found);
  }
  return out;
}

}  // namespace veltrane::data::test_util
