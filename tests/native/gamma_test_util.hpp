// What the catalogue record tests share: an answer read both ways (into
// records then written, and in one pass into the value), a table case, and
// the Python class that a record's description makes.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace veltrane::gamma::test_util {

// The answer read as R, into records then written, or in one pass.
template <class R>
std::expected<json::Value, json::Error> read_written(std::string_view body, bool one_pass) {
  if (one_pass) return json::value_from_text<R>(body);
  auto records = json::from_body<R>(body);
  if (!records) return std::unexpected(records.error());
  return json::to_value(*records);
}

// The same as compact JSON, or "error: " and the reader's message.
template <class R>
std::string run(std::string_view body, bool one_pass) {
  std::expected<json::Value, json::Error> value = read_written<R>(body, one_pass);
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

inline std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// The Python class of a record as its description makes it: the class name,
// then each attribute in order, with "=key" after one fixed to its key. A
// rule-based attribute whose camelCase form is not its key would miss it:
// it is marked with "?". (None of these records places its attributes.)
template <class R>
std::vector<std::string> python_class() {
  constexpr json::RecordOptions options = json::detail::record_options<R>();
  std::vector<std::string> out{std::string(options.class_name.empty() ? R::json_name
                                                                      : options.class_name)};
  for (const auto& row : R::json_fields()) {
    EXPECT_EQ(row.attr_pos, 0) << row.key;
    if (!row.exposed) continue;
    std::string name(row.attr);
    if (name.empty()) {
      for (char c : row.key) {
        if (c >= 'A' && c <= 'Z') {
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
    if (row.fixed_key)
      name += "=" + std::string(row.key);
    else if (camel != row.key && name != row.key)
      name += "?";
    out.push_back(name);
  }
  return out;
}

}  // namespace veltrane::gamma::test_util
