// One wallet's traded count ("/traded", one object) and positions value
// ("/value", a list). Every field is required; null is a wrong type, not a
// missing key.
//
//   auto traded = json::from_body<data::UserTraded>(body);
//   auto values = json::from_body<std::vector<data::UserValue>>(body);
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/reader.hpp"

namespace veltrane::data {

struct UserTraded {
  std::string user;
  std::uint64_t traded = 0;

  static constexpr std::string_view json_name = "UserTraded";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&UserTraded::user>("user"),
        json::field<&UserTraded::traded>("traded"),
    };
  }
};

struct UserValue {
  std::string user;
  double value = 0.0;

  static constexpr std::string_view json_name = "UserValue";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&UserValue::user>("user"),
        json::field<&UserValue::value>("value"),
    };
  }
};

}  // namespace veltrane::data
