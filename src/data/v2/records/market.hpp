// The market records of the second-generation trading-data service: the top
// holders of one outcome token ("/v2/holders", a page of MetaHolder), one
// point of a token's price series ("/v2/prices-history", a page of
// PricePoint), the open interest of one market ("/v2/oi", an envelope of a
// list of OpenInterest; without a market filter the service sends one GLOBAL
// row, read like any other) and the taker volume of the markets under some
// events ("/v2/live-volume", an envelope of one LiveVolume, each market a
// ConditionVolume). These OpenInterest and LiveVolume are not the
// first-generation records of the same names.
//
// Every field is required and never null, the two lists included (an absent
// list is a missing field, not an empty one); keys are snake_case, declared
// in alphabetical order, which is also the order of the array form.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "data/v2/records/holder.hpp"
#include "json/reader.hpp"

namespace veltrane::data::v2 {

struct MetaHolder {
  std::vector<Holder> holders;  // as the service lists them
  std::string token_id;

  static constexpr std::string_view json_name = "MetaHolder";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&MetaHolder::holders>("holders"),
        json::field<&MetaHolder::token_id>("token_id"),
    };
  }
};

// The two integers are held as sent: no unit converted, no relation between
// points checked.
struct PricePoint {
  double price = 0;
  std::int64_t resolution_seconds = 0;
  std::int64_t timestamp = 0;

  static constexpr std::string_view json_name = "PricePoint";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&PricePoint::price>("price"),
        json::field<&PricePoint::resolution_seconds>("resolution_seconds"),
        json::field<&PricePoint::timestamp>("timestamp"),
    };
  }
};

struct OpenInterest {
  std::string condition_id;
  double value = 0;

  static constexpr std::string_view json_name = "OpenInterest";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&OpenInterest::condition_id>("condition_id"),
        json::field<&OpenInterest::value>("value"),
    };
  }
};

struct ConditionVolume {
  std::string condition_id;
  double taker_volume = 0;

  static constexpr std::string_view json_name = "ConditionVolume";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&ConditionVolume::condition_id>("condition_id"),
        json::field<&ConditionVolume::taker_volume>("taker_volume"),
    };
  }
};

// The total is kept as sent; nothing relates it to the entries.
struct LiveVolume {
  std::vector<ConditionVolume> conditions;
  double taker_volume_total = 0;

  static constexpr std::string_view json_name = "LiveVolume";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&LiveVolume::conditions>("conditions"),
        json::field<&LiveVolume::taker_volume_total>("taker_volume_total"),
    };
  }
};

// One record (object or array form) at the reader's position, whitespace
// first allowed; on success the position is just after its closing bracket.
// On failure only the positioned error comes back. null is not a record.
std::expected<MetaHolder, json::Error> read_meta_holder(json::Reader& r);
std::expected<PricePoint, json::Error> read_price_point(json::Reader& r);
std::expected<OpenInterest, json::Error> read_v2_open_interest(json::Reader& r);
std::expected<ConditionVolume, json::Error> read_condition_volume(json::Reader& r);
std::expected<LiveVolume, json::Error> read_v2_live_volume(json::Reader& r);

// A JSON array of rows, in order; the first failing element fails all.
std::expected<std::vector<MetaHolder>, json::Error> read_meta_holder_list(json::Reader& r);
std::expected<std::vector<PricePoint>, json::Error> read_price_point_list(json::Reader& r);
std::expected<std::vector<OpenInterest>, json::Error> read_v2_open_interest_list(
    json::Reader& r);

}  // namespace veltrane::data::v2
