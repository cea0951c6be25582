// The trading-data service's first-generation activity record: one entry of
// a wallet's activity feed (a trade, split, merge, redemption, reward, ...).
//
//   auto feed = json::from_body<std::vector<data::Activity>>(body);
//   json::Value v = json::to_value(feed->front());  // all 20 keys, absent as null
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "data/records/trade.hpp"
#include "json/reader.hpp"

namespace veltrane::data {

// Only the first six fields are required. `side` is the service's own text,
// kept as sent: it is not the trade's Side. The profile texts (name to
// profileImageOptimized) are carried but get no attribute of their own in
// Python.
struct Activity {
  std::string proxy_wallet;
  std::int64_t timestamp = 0;
  std::string condition_id;
  ActivityType activity_type = ActivityType::UNKNOWN;
  double size = 0;
  double usdc_size = 0;
  std::optional<std::string> transaction_hash;
  std::optional<double> price;
  std::optional<std::string> asset;
  std::optional<std::string> side;
  std::optional<std::uint32_t> outcome_index;
  std::optional<std::string> title;
  std::optional<std::string> slug;
  std::optional<std::string> icon;
  std::optional<std::string> outcome;
  std::optional<std::string> name;
  std::optional<std::string> pseudonym;
  std::optional<std::string> bio;
  std::optional<std::string> profile_image;
  std::optional<std::string> profile_image_optimized;

  static constexpr std::string_view json_name = "Activity";
  static constexpr json::RecordOptions json_options{.naming = json::Naming::SnakeCase};
  static constexpr auto json_fields() {
    return std::array{
        json::field<&Activity::proxy_wallet>("proxyWallet"),
        json::field<&Activity::timestamp>("timestamp"),
        json::field<&Activity::condition_id>("conditionId"),
        // The service's key "type"; the attribute reads that key alone.
        json::field<&Activity::activity_type>("type").fixed("activity_type"),
        json::field<&Activity::size>("size"),
        json::field<&Activity::usdc_size>("usdcSize"),
        json::field<&Activity::transaction_hash>("transactionHash"),
        json::field<&Activity::price>("price"),
        json::field<&Activity::asset>("asset"),
        json::field<&Activity::side>("side"),
        json::field<&Activity::outcome_index>("outcomeIndex"),
        json::field<&Activity::title>("title"),
        json::field<&Activity::slug>("slug"),
        json::field<&Activity::icon>("icon"),
        json::field<&Activity::outcome>("outcome"),
        json::field<&Activity::name>("name").unexposed(),
        json::field<&Activity::pseudonym>("pseudonym").unexposed(),
        json::field<&Activity::bio>("bio").unexposed(),
        json::field<&Activity::profile_image>("profileImage").unexposed(),
        json::field<&Activity::profile_image_optimized>("profileImageOptimized").unexposed(),
    };
  }
};

}  // namespace veltrane::data
