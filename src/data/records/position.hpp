// The trading-data service's first-generation position records: an open
// position of a wallet, and a closed one. Each is described once; the JSON
// platform reads and writes it:
//
//   auto open = json::from_body<std::vector<data::Position>>(body);
//   json::Value v = json::to_value(open->front());  // all 27 keys, absent as null
//
// Dates stay the service's text; nothing is interpreted.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.hpp"

namespace veltrane::data {

// An open holding as the service reports it. The fields that are not optional are required, so
// their initial zeros and falses only give a fresh object defined values; they do not stand in for
// keys an answer lacks.
struct Position {
  std::string proxy_wallet;
  std::string asset;
  std::string condition_id;
  double size = 0;
  double avg_price = 0;
  double initial_value = 0;
  // Optional keeps a missing figure apart from a real zero: an answer with 0 leaves an optional
  // holding 0.0, one without the key leaves it empty, and that is written back as null. Test for a
  // value before doing arithmetic with it.
  std::optional<double> gross_initial_value;
  std::optional<double> entry_fees_usdc;
  double current_value = 0;
  double cash_pnl = 0;
  double percent_pnl = 0;
  double total_bought = 0;
  double realized_pnl = 0;
  double percent_realized_pnl = 0;
  double cur_price = 0;
  bool redeemable = false;
  bool mergeable = false;
  std::string title;
  std::string slug;
  std::optional<std::string> icon;
  std::optional<std::string> event_slug;
  std::string outcome;
  // Unsigned, so no negative number can mark a missing outcome, and 0 is an ordinary value as well
  // as the initial one.
  std::uint32_t outcome_index = 0;
  std::string opposite_outcome;
  std::string opposite_asset;
  // Unparsed text, so comparing two dates here compares characters, not moments. An absent date
  // and an empty text are different states.
  std::optional<std::string> end_date;
  bool negative_risk = false;

  static constexpr std::string_view json_name = "Position";
  // This option does not rename the written keys. No field here calls written(), as the builder
  // records do to get snake_case output, so the keys go out in the service's camelCase.
  static constexpr json::RecordOptions json_options{.naming = json::Naming::SnakeCase};
  // Static and constexpr, so the description needs no Position object. A renamed member breaks the
  // build here, but a misspelt key text still compiles and simply no longer matches the service's
  // key.
  static constexpr auto json_fields() {
    // The order of the entries is the order of the array form, so moving or inserting one changes
    // which element each later member reads. The array size is deduced, which works because
    // field() gives one common type for text, number, flag and optional members alike.
    return std::array{
        json::field<&Position::proxy_wallet>("proxyWallet"),
        json::field<&Position::asset>("asset"),
        json::field<&Position::condition_id>("conditionId"),
        json::field<&Position::size>("size"),
        json::field<&Position::avg_price>("avgPrice"),
        json::field<&Position::initial_value>("initialValue"),
        // Newer fields: an array form cut off before them leaves them absent.
        json::field<&Position::gross_initial_value>("grossInitialValue",
                                                    json::Presence::Defaulted),
        json::field<&Position::entry_fees_usdc>("entryFeesUsdc", json::Presence::Defaulted),
        json::field<&Position::current_value>("currentValue"),
        json::field<&Position::cash_pnl>("cashPnl"),
        json::field<&Position::percent_pnl>("percentPnl"),
        json::field<&Position::total_bought>("totalBought"),
        json::field<&Position::realized_pnl>("realizedPnl"),
        json::field<&Position::percent_realized_pnl>("percentRealizedPnl"),
        json::field<&Position::cur_price>("curPrice"),
        json::field<&Position::redeemable>("redeemable"),
        json::field<&Position::mergeable>("mergeable"),
        json::field<&Position::title>("title"),
        json::field<&Position::slug>("slug"),
        json::field<&Position::icon>("icon"),
        json::field<&Position::event_slug>("eventSlug"),
        json::field<&Position::outcome>("outcome"),
        json::field<&Position::outcome_index>("outcomeIndex"),
        json::field<&Position::opposite_outcome>("oppositeOutcome"),
        json::field<&Position::opposite_asset>("oppositeAsset"),
        json::field<&Position::end_date>("endDate"),
        json::field<&Position::negative_risk>("negativeRisk"),
    };
  }
};

// A position that has been closed: no size, value or percentage fields and
// no flags, but the time it was closed. Every field is an element of the
// array form, the optional ones too.
struct ClosedPosition {
  std::string proxy_wallet;
  std::string asset;
  std::string condition_id;
  double avg_price = 0;
  double total_bought = 0;
  double realized_pnl = 0;
  double cur_price = 0;
  // Required, so 0 is only the initial value and no sign of an unknown closing time. The integer
  // is kept as sent, and nothing here fixes its unit.
  std::int64_t timestamp = 0;
  std::string title;
  std::string slug;
  std::optional<std::string> icon;
  std::optional<std::string> event_slug;
  std::string outcome;
  std::uint32_t outcome_index = 0;
  std::string opposite_outcome;
  std::string opposite_asset;
  // Text, unlike the integer timestamp above, so the two cannot be compared without parsing this
  // one first.
  std::optional<std::string> end_date;

  static constexpr std::string_view json_name = "ClosedPosition";
  static constexpr json::RecordOptions json_options{.naming = json::Naming::SnakeCase};
  static constexpr auto json_fields() {
    // Positions in the array form differ from those of Position: counting from 0, curPrice is
    // element 6 here but element 14 there. The two tables therefore cannot be swapped, even for
    // the keys they share.
    return std::array{
        json::field<&ClosedPosition::proxy_wallet>("proxyWallet"),
        json::field<&ClosedPosition::asset>("asset"),
        json::field<&ClosedPosition::condition_id>("conditionId"),
        json::field<&ClosedPosition::avg_price>("avgPrice"),
        json::field<&ClosedPosition::total_bought>("totalBought"),
        json::field<&ClosedPosition::realized_pnl>("realizedPnl"),
        json::field<&ClosedPosition::cur_price>("curPrice"),
        json::field<&ClosedPosition::timestamp>("timestamp"),
        json::field<&ClosedPosition::title>("title"),
        json::field<&ClosedPosition::slug>("slug"),
        json::field<&ClosedPosition::icon>("icon"),
        json::field<&ClosedPosition::event_slug>("eventSlug"),
        json::field<&ClosedPosition::outcome>("outcome"),
        json::field<&ClosedPosition::outcome_index>("outcomeIndex"),
        json::field<&ClosedPosition::opposite_outcome>("oppositeOutcome"),
        json::field<&ClosedPosition::opposite_asset>("oppositeAsset"),
        json::field<&ClosedPosition::end_date>("endDate"),
    };
  }
};

}  // namespace veltrane::data
