// One holder of one outcome token, as the second-generation holders route
// lists it inside a MetaHolder row ("/v2/holders"). Eleven fields are
// required; the seven money figures are optional (absent or null: none, which
// is not 0) and are written back as null when none or not finite. Keys are
// snake_case, declared in alphabetical order, which is also the order of the
// array form ("struct Holder with 18 elements"); in that form each figure
// must still hold its element. It reaches Python only as a dict inside a
// MetaHolder.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"

namespace veltrane::data::v2 {

struct Holder {
  double amount = 0;  // of the token held
  std::optional<double> avg_price;
  std::string bio;
  std::optional<double> current_price;
  std::optional<double> current_value;
  bool display_username_public = false;
  std::optional<double> entry_cost_usdc;
  std::string name;
  std::uint32_t outcome_index = 0;
  std::string profile_image;
  std::string profile_image_optimized;
  std::string proxy_wallet;
  std::string pseudonym;
  std::optional<double> realized_pnl;
  std::string token_id;
  std::optional<double> total_pnl;
  std::optional<double> unrealized_pnl;
  bool verified = false;

  static constexpr std::string_view json_name = "Holder";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&Holder::amount>("amount"),
        json::field<&Holder::avg_price>("avg_price"),
        json::field<&Holder::bio>("bio"),
        json::field<&Holder::current_price>("current_price"),
        json::field<&Holder::current_value>("current_value"),
        json::field<&Holder::display_username_public>("display_username_public"),
        json::field<&Holder::entry_cost_usdc>("entry_cost_usdc"),
        json::field<&Holder::name>("name"),
        json::field<&Holder::outcome_index>("outcome_index"),
        json::field<&Holder::profile_image>("profile_image"),
        json::field<&Holder::profile_image_optimized>("profile_image_optimized"),
        json::field<&Holder::proxy_wallet>("proxy_wallet"),
        json::field<&Holder::pseudonym>("pseudonym"),
        json::field<&Holder::realized_pnl>("realized_pnl"),
        json::field<&Holder::token_id>("token_id"),
        json::field<&Holder::total_pnl>("total_pnl"),
        json::field<&Holder::unrealized_pnl>("unrealized_pnl"),
        json::field<&Holder::verified>("verified"),
    };
  }
};

// One holder (object or array form) at the reader's position, whitespace
// first allowed; on success the position is just after its closing bracket.
// On failure only the positioned error comes back.
std::expected<Holder, json::Error> read_v2_holder(json::Reader& r);
// A JSON array of holders, in order; the first failing element fails all.
std::expected<std::vector<Holder>, json::Error> read_v2_holder_list(json::Reader& r);

}  // namespace veltrane::data::v2
