// A wallet's cumulative profit and loss over time. UserPnlSeries is the
// `data` of the "/v2/user-pnl" answer: four texts (carried as sent, the
// empty text included, not checked against the request's choices) and its
// points in the order received. UserPnlPoint is one point, also the
// all-time figure of UserStats: 27 numbers, 9 required (the realized
// figures, `source_block`, `timestamp`, `trade_count`, `volume`,
// `volume_usdc`) and 18 optional floats (absent or null: none, written as
// null). Keys in alphabetical order, the order of the array form, where an
// optional field must still hold its element ("struct UserPnlPoint with 27
// elements", "struct UserPnlSeries with 5 elements"). `points` is required:
// an absent list is "missing field `points`", an empty array an empty list.
//
//   json::Reader r(envelope_data_text);
//   auto series = v2::read_user_pnl_series(r);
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

struct UserPnlPoint {
  std::optional<double> cashflow_net;
  std::optional<double> deposits;
  std::optional<double> economic_pnl;
  std::optional<double> fees;
  std::optional<double> fees_paid;
  std::optional<double> fees_refunded;
  std::optional<double> maker_rebate;
  std::optional<double> position_pnl;
  double realized_combo_pnl = 0;
  double realized_lp_pnl = 0;
  double realized_market_pnl = 0;
  double realized_pnl = 0;
  std::optional<double> referral_income;
  std::optional<double> reward_income;
  std::optional<double> settled_pnl;
  std::int64_t source_block = 0;
  std::optional<double> sponsored_income;
  std::optional<double> taker_rebate;
  std::int64_t timestamp = 0;  // as sent; no unit assumed
  std::uint64_t trade_count = 0;
  std::optional<double> trade_pnl;
  std::optional<double> unrealized_pnl;
  double volume = 0;
  double volume_usdc = 0;
  std::optional<double> wallet_income;
  std::optional<double> withdrawals;
  std::optional<double> yield_income;

  static constexpr std::string_view json_name = "UserPnlPoint";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&UserPnlPoint::cashflow_net>("cashflow_net"),
        json::field<&UserPnlPoint::deposits>("deposits"),
        json::field<&UserPnlPoint::economic_pnl>("economic_pnl"),
        json::field<&UserPnlPoint::fees>("fees"),
        json::field<&UserPnlPoint::fees_paid>("fees_paid"),
        json::field<&UserPnlPoint::fees_refunded>("fees_refunded"),
        json::field<&UserPnlPoint::maker_rebate>("maker_rebate"),
        json::field<&UserPnlPoint::position_pnl>("position_pnl"),
        json::field<&UserPnlPoint::realized_combo_pnl>("realized_combo_pnl"),
        json::field<&UserPnlPoint::realized_lp_pnl>("realized_lp_pnl"),
        json::field<&UserPnlPoint::realized_market_pnl>("realized_market_pnl"),
        json::field<&UserPnlPoint::realized_pnl>("realized_pnl"),
        json::field<&UserPnlPoint::referral_income>("referral_income"),
        json::field<&UserPnlPoint::reward_income>("reward_income"),
        json::field<&UserPnlPoint::settled_pnl>("settled_pnl"),
        json::field<&UserPnlPoint::source_block>("source_block"),
        json::field<&UserPnlPoint::sponsored_income>("sponsored_income"),
        json::field<&UserPnlPoint::taker_rebate>("taker_rebate"),
        json::field<&UserPnlPoint::timestamp>("timestamp"),
        json::field<&UserPnlPoint::trade_count>("trade_count"),
        json::field<&UserPnlPoint::trade_pnl>("trade_pnl"),
        json::field<&UserPnlPoint::unrealized_pnl>("unrealized_pnl"),
        json::field<&UserPnlPoint::volume>("volume"),
        json::field<&UserPnlPoint::volume_usdc>("volume_usdc"),
        json::field<&UserPnlPoint::wallet_income>("wallet_income"),
        json::field<&UserPnlPoint::withdrawals>("withdrawals"),
        json::field<&UserPnlPoint::yield_income>("yield_income"),
    };
  }
};

struct UserPnlSeries {
  std::string fidelity;
  std::string interval;
  std::vector<UserPnlPoint> points;
  std::string proxy_wallet;
  std::string source_fidelity;

  static constexpr std::string_view json_name = "UserPnlSeries";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&UserPnlSeries::fidelity>("fidelity"),
        json::field<&UserPnlSeries::interval>("interval"),
        json::field<&UserPnlSeries::points>("points"),
        json::field<&UserPnlSeries::proxy_wallet>("proxy_wallet"),
        json::field<&UserPnlSeries::source_fidelity>("source_fidelity"),
    };
  }
};

// One record (object or array form) at the reader's position, whitespace
// first allowed; on success the reader stands just after it. On failure only
// the positioned error comes back.
std::expected<UserPnlPoint, json::Error> read_user_pnl_point(json::Reader& r);
std::expected<UserPnlSeries, json::Error> read_user_pnl_series(json::Reader& r);

}  // namespace veltrane::data::v2
