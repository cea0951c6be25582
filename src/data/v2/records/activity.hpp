// The second-generation activity row: one element of the `data` array of a
// "/v2/activity" page. The trade row's nineteen keys with the same kinds
// (its side an ActivitySide), plus `is_combo` (the one optional field:
// absent or null is none, distinct from false), `type` and `usdc_size`.
// Keys are declared in alphabetical order, the order of the array form
// ("struct Activity with 22 elements"); in that form `is_combo` must still
// hold its element.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/v2/records/feed_enums.hpp"
#include "json/reader.hpp"

namespace veltrane::data::v2 {

struct Activity {
  std::string bio;
  std::string condition_id;
  std::string event_slug;
  std::string icon;
  std::optional<bool> is_combo;
  std::string name;
  std::string outcome;
  std::uint32_t outcome_index = 0;
  double price = 0;
  std::string profile_image;
  std::string profile_image_optimized;
  std::string proxy_wallet;
  std::string pseudonym;
  ActivitySide side;
  double size = 0;
  std::string slug;
  std::int64_t timestamp = 0;  // as sent; no unit assumed
  std::string title;
  std::string token_id;
  std::string transaction_hash;
  V2ActivityType type;
  double usdc_size = 0;

  static constexpr std::string_view json_name = "Activity";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&Activity::bio>("bio"),
        json::field<&Activity::condition_id>("condition_id"),
        json::field<&Activity::event_slug>("event_slug"),
        json::field<&Activity::icon>("icon"),
        json::field<&Activity::is_combo>("is_combo"),
        json::field<&Activity::name>("name"),
        json::field<&Activity::outcome>("outcome"),
        json::field<&Activity::outcome_index>("outcome_index"),
        json::field<&Activity::price>("price"),
        json::field<&Activity::profile_image>("profile_image"),
        json::field<&Activity::profile_image_optimized>("profile_image_optimized"),
        json::field<&Activity::proxy_wallet>("proxy_wallet"),
        json::field<&Activity::pseudonym>("pseudonym"),
        json::field<&Activity::side>("side"),
        json::field<&Activity::size>("size"),
        json::field<&Activity::slug>("slug"),
        json::field<&Activity::timestamp>("timestamp"),
        json::field<&Activity::title>("title"),
        json::field<&Activity::token_id>("token_id"),
        json::field<&Activity::transaction_hash>("transaction_hash"),
        json::field<&Activity::type>("type").fixed("activity_type"),
        json::field<&Activity::usdc_size>("usdc_size"),
    };
  }
};

// As read_v2_trade and read_v2_trade_list, for activity rows.
std::expected<Activity, json::Error> read_v2_activity(json::Reader& r);
std::expected<std::vector<Activity>, json::Error> read_v2_activity_list(json::Reader& r);

}  // namespace veltrane::data::v2
