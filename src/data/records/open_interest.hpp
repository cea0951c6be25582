// The open interest of one market, an element of the "/oi" answer.
//
//   auto answer = json::from_body<std::vector<data::OpenInterest>>(body);
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "json/reader.hpp"

namespace veltrane::data {

struct OpenInterest {
  std::string market;
  double value = 0.0;

  static constexpr std::string_view json_name = "OpenInterest";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&OpenInterest::market>("market"),
        json::field<&OpenInterest::value>("value"),
    };
  }
};

}  // namespace veltrane::data
