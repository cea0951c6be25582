// The second-generation position row: one element of the `data` array of a
// "/v2/positions" page, a wallet's holding of one outcome token with the
// market's display data, sizes, prices, costs, profit and loss, flags and a
// PositionStatus. Every field is required and none may be null; keys are
// the snake_case names in alphabetical order, which is also the order of the
// array form ("struct Position with 35 elements"). Texts such as `end_date`
// and integers such as `last_event_at` are carried as sent, not interpreted.
//
//   json::Reader r(page_data_text);
//   auto rows = v2::read_v2_position_list(r);  // consumes exactly the array
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "data/v2/records/position_status.hpp"
#include "json/reader.hpp"

namespace veltrane::data::v2 {

struct Position {
  bool archived = false;
  double avg_price = 0;
  std::string condition_id;
  double current_price = 0;
  double current_size = 0;
  double current_value = 0;
  std::string end_date;
  double entry_cost_usdc = 0;
  double entry_fees_usdc = 0;
  std::string event_id;
  std::string event_slug;
  std::string icon;
  std::int64_t last_event_at = 0;  // as sent; no unit assumed
  bool mergeable = false;
  std::string name;
  bool negative_risk = false;
  std::string opposite_outcome;
  std::string opposite_token_id;
  std::string outcome;
  std::uint32_t outcome_index = 0;
  double percent_pnl = 0;
  double percent_realized_pnl = 0;
  std::string profile_image;
  std::string proxy_wallet;
  double realized_pnl = 0;
  bool redeemable = false;
  std::string slug;
  PositionStatus status;
  std::string title;
  std::string token_id;
  double total_cost_usdc = 0;
  double total_pnl = 0;
  double total_size = 0;
  double unrealized_pnl = 0;
  bool verified = false;

  static constexpr std::string_view json_name = "Position";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&Position::archived>("archived"),
        json::field<&Position::avg_price>("avg_price"),
        json::field<&Position::condition_id>("condition_id"),
        json::field<&Position::current_price>("current_price"),
        json::field<&Position::current_size>("current_size"),
        json::field<&Position::current_value>("current_value"),
        json::field<&Position::end_date>("end_date"),
        json::field<&Position::entry_cost_usdc>("entry_cost_usdc"),
        json::field<&Position::entry_fees_usdc>("entry_fees_usdc"),
        json::field<&Position::event_id>("event_id"),
        json::field<&Position::event_slug>("event_slug"),
        json::field<&Position::icon>("icon"),
        json::field<&Position::last_event_at>("last_event_at"),
        json::field<&Position::mergeable>("mergeable"),
        json::field<&Position::name>("name"),
        json::field<&Position::negative_risk>("negative_risk"),
        json::field<&Position::opposite_outcome>("opposite_outcome"),
        json::field<&Position::opposite_token_id>("opposite_token_id"),
        json::field<&Position::outcome>("outcome"),
        json::field<&Position::outcome_index>("outcome_index"),
        json::field<&Position::percent_pnl>("percent_pnl"),
        json::field<&Position::percent_realized_pnl>("percent_realized_pnl"),
        json::field<&Position::profile_image>("profile_image"),
        json::field<&Position::proxy_wallet>("proxy_wallet"),
        json::field<&Position::realized_pnl>("realized_pnl"),
        json::field<&Position::redeemable>("redeemable"),
        json::field<&Position::slug>("slug"),
        json::field<&Position::status>("status"),
        json::field<&Position::title>("title"),
        json::field<&Position::token_id>("token_id"),
        json::field<&Position::total_cost_usdc>("total_cost_usdc"),
        json::field<&Position::total_pnl>("total_pnl"),
        json::field<&Position::total_size>("total_size"),
        json::field<&Position::unrealized_pnl>("unrealized_pnl"),
        json::field<&Position::verified>("verified"),
    };
  }
};

// One position (object or array form) at the reader's position, whitespace
// first allowed; on success the reader stands just after it. On failure only
// the positioned error comes back.
std::expected<Position, json::Error> read_v2_position(json::Reader& r);
// A JSON array of positions, in order; the first failing element fails all.
std::expected<std::vector<Position>, json::Error> read_v2_position_list(json::Reader& r);

}  // namespace veltrane::data::v2
