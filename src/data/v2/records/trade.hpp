// The second-generation trade row: one element of the `data` array of a
// "/v2/trades" page. Every field is required and none may be null; keys are
// the snake_case names, declared in alphabetical order, which is also the
// order of the array form ("struct Trade with 19 elements").
//
//   json::Reader r(page_data_text);
//   auto trades = v2::read_v2_trade_list(r);  // consumes exactly the array
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "data/v2/records/feed_enums.hpp"
#include "json/reader.hpp"

namespace veltrane::data::v2 {

struct Trade {
  std::string bio;
  std::string condition_id;
  std::string event_slug;
  std::string icon;
  std::string name;
  std::string outcome;
  std::uint32_t outcome_index = 0;
  double price = 0;
  std::string profile_image;
  std::string profile_image_optimized;
  std::string proxy_wallet;
  std::string pseudonym;
  TradeSide side;
  double size = 0;
  std::string slug;
  std::int64_t timestamp = 0;  // as sent; no unit assumed
  std::string title;
  std::string token_id;
  std::string transaction_hash;

  static constexpr std::string_view json_name = "Trade";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&Trade::bio>("bio"),
        json::field<&Trade::condition_id>("condition_id"),
        json::field<&Trade::event_slug>("event_slug"),
        json::field<&Trade::icon>("icon"),
        json::field<&Trade::name>("name"),
        json::field<&Trade::outcome>("outcome"),
        json::field<&Trade::outcome_index>("outcome_index"),
        json::field<&Trade::price>("price"),
        json::field<&Trade::profile_image>("profile_image"),
        json::field<&Trade::profile_image_optimized>("profile_image_optimized"),
        json::field<&Trade::proxy_wallet>("proxy_wallet"),
        json::field<&Trade::pseudonym>("pseudonym"),
        json::field<&Trade::side>("side"),
        json::field<&Trade::size>("size"),
        json::field<&Trade::slug>("slug"),
        json::field<&Trade::timestamp>("timestamp"),
        json::field<&Trade::title>("title"),
        json::field<&Trade::token_id>("token_id"),
        json::field<&Trade::transaction_hash>("transaction_hash"),
    };
  }
};

// One trade (object or array form) at the reader's position, whitespace
// first allowed; on success the position is just after its closing bracket
// and nothing after it has been read. On failure only the positioned error
// comes back.
std::expected<Trade, json::Error> read_v2_trade(json::Reader& r);
// A JSON array of trades, in order; the first failing element fails all.
std::expected<std::vector<Trade>, json::Error> read_v2_trade_list(json::Reader& r);

}  // namespace veltrane::data::v2
