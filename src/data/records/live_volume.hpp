// The live volume of one event ("/live-volume"): a list of totals, each
// with the volume per market. The market list is required: an absent or
// null list fails the element instead of reading as empty.
//
//   auto answer = json::from_body<std::vector<data::LiveVolume>>(body);
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"

namespace veltrane::data {

struct MarketVolume {
  std::string market;
  double value = 0.0;

  static constexpr std::string_view json_name = "MarketVolume";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&MarketVolume::market>("market"),
        json::field<&MarketVolume::value>("value"),
    };
  }
};

struct LiveVolume {
  double total = 0.0;
  std::vector<MarketVolume> markets;

  static constexpr std::string_view json_name = "LiveVolume";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&LiveVolume::total>("total"),
        json::field<&LiveVolume::markets>("markets"),
    };
  }
};

}  // namespace veltrane::data
