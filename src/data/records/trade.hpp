// The trading-data service's first-generation trade record, with the two
// enumerations of its first-generation records: the side of a trade and the
// type of an activity entry. Each record is described once; the JSON
// platform reads and writes it:
//
//   auto trades = json::from_body<std::vector<data::Trade>>(body);
//   json::Value v = json::to_value(trades->front());  // all 19 keys, absent as null
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/value.hpp"

namespace veltrane::data {

// The side of a trade. "BUY" and "SELL" are matched exactly, case included;
// every other name is UNKNOWN, whose text is not kept (an unknown side is
// not an error).
enum class Side : std::uint8_t { BUY, SELL, UNKNOWN };

// The kind of an activity entry: the service's twelve names, matched
// exactly, and UNKNOWN for every other name (its text is not kept).
enum class ActivityType : std::uint8_t {
  TRADE,
  SPLIT,
  MERGE,
  REDEEM,
  REWARD,
  CONVERSION,
  DEPOSIT,
  WITHDRAWAL,
  YIELD,
  MAKER_REBATE,
  REFERRAL_REWARD,
  TAKER_REBATE,
  UNKNOWN,
};

// "BUY", "SELL" or "UNKNOWN".
std::string_view side_name(Side side) noexcept;
// The side a service name stands for: UNKNOWN for every other text.
Side side_from_name(std::string_view name) noexcept;

// The value's name, "UNKNOWN" for the catch-all.
std::string_view activity_type_name(ActivityType type) noexcept;
// The type a service name stands for: UNKNOWN for every other text.
ActivityType activity_type_from_name(std::string_view name) noexcept;

// One trade, as the trades routes answer (a JSON array of them). The
// profile texts bio, profileImage and profileImageOptimized are carried but
// get no attribute of their own in Python.
struct Trade {
  std::string proxy_wallet;
  Side side = Side::UNKNOWN;
  std::string asset;
  std::string condition_id;
  double size = 0;
  double price = 0;
  std::int64_t timestamp = 0;
  std::string title;
  std::string slug;
  std::optional<std::string> icon;
  std::optional<std::string> event_slug;
  std::string outcome;
  std::uint32_t outcome_index = 0;
  std::optional<std::string> name;
  std::optional<std::string> pseudonym;
  std::optional<std::string> bio;
  std::optional<std::string> profile_image;
  std::optional<std::string> profile_image_optimized;
  std::optional<std::string> transaction_hash;

  static constexpr std::string_view json_name = "Trade";
  static constexpr json::RecordOptions json_options{.naming = json::Naming::SnakeCase};
  static constexpr auto json_fields() {
    return std::array{
        json::field<&Trade::proxy_wallet>("proxyWallet"),
        json::field<&Trade::side>("side"),
        json::field<&Trade::asset>("asset"),
        json::field<&Trade::condition_id>("conditionId"),
        json::field<&Trade::size>("size"),
        json::field<&Trade::price>("price"),
        json::field<&Trade::timestamp>("timestamp"),
        json::field<&Trade::title>("title"),
        json::field<&Trade::slug>("slug"),
        json::field<&Trade::icon>("icon"),
        json::field<&Trade::event_slug>("eventSlug"),
        json::field<&Trade::outcome>("outcome"),
        json::field<&Trade::outcome_index>("outcomeIndex"),
        json::field<&Trade::name>("name"),
        json::field<&Trade::pseudonym>("pseudonym"),
        json::field<&Trade::bio>("bio").unexposed(),
        json::field<&Trade::profile_image>("profileImage").unexposed(),
        json::field<&Trade::profile_image_optimized>("profileImageOptimized").unexposed(),
        json::field<&Trade::transaction_hash>("transactionHash"),
    };
  }
};

}  // namespace veltrane::data

namespace veltrane::json {

// Both enumerations are read from a name given as a JSON string ("SELL") or
// as an object with that name as its one key and null as its value
// ({"SELL": null}). Any other value, null included, fails with "expected
// value"; an object key that is not a string with "invalid type: <found>,
// expected variant identifier"; a member value other than null with
// "invalid type: <found>, expected unit"; a second member with "expected
// value". Written as the value's name.
template <>
struct Codec<data::Side> {
  static bool read(Reader& r, data::Side& out);
  static Value write(data::Side v) { return Value::string(data::side_name(v)); }
};

template <>
struct Codec<data::ActivityType> {
  static bool read(Reader& r, data::ActivityType& out);
  static Value write(data::ActivityType v) {
    return Value::string(data::activity_type_name(v));
  }
};

}  // namespace veltrane::json
