// The combo records of the second-generation trading-data service. A combo
// is a position made of several legs: the rows of "/v2/positions/combos" are
// ComboPosition records, those of "/v2/activity/combos" ComboActivity
// records; each row carries its `legs` (ComboLeg), each leg its `market`
// (ComboLegMarket), each market its `event` (ComboLegEvent).
//
// Every record is declared in the alphabetical order of its keys (a key that
// is a prefix of another first: legs, legs_pending, legs_resolved,
// legs_total), which is the order of its array form, of its missing-field
// checks and of the written object's keys. Lists are required like any other
// field ("missing field `legs`" when absent, an invalid-type error when null)
// except the market's `outcomes`, where absent or null is kept apart from an
// empty list. Texts such as statuses, kinds and times are kept as sent: the
// service owns their sets and formats.
//
//   json::Reader r(page_data_text);
//   auto rows = v2::read_combo_position_list(r);  // consumes exactly the array
//
// Written back (json::to_value), every record is an object holding all of
// its keys in sorted order, an absent optional value as null and a float
// that is not finite as null; the legs come out as an array of leg objects,
// each with its market object and that market's event object nested.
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

// The event to which a leg's market belongs.
struct ComboLegEvent {
  std::string event_id;
  std::string event_image;
  std::string event_slug;
  std::string event_title;

  static constexpr std::string_view json_name = "ComboLegEvent";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&ComboLegEvent::event_id>("event_id"),
        json::field<&ComboLegEvent::event_image>("event_image"),
        json::field<&ComboLegEvent::event_slug>("event_slug"),
        json::field<&ComboLegEvent::event_title>("event_title"),
    };
  }
};

// The market on which one leg stands.
struct ComboLegMarket {
  std::string category;
  std::string end_date;  // as sent; not parsed
  ComboLegEvent event;
  std::optional<std::string> group_item_title;
  std::string icon_url;
  std::string image_url;
  std::optional<double> line;
  std::string market_id;
  std::string outcome;
  // Absent (or null) is not the same as an empty list.
  std::optional<std::vector<std::string>> outcomes;
  std::optional<std::string> question;
  std::string slug;
  std::optional<std::string> sports_market_type;
  std::string subcategory;
  std::vector<std::string> tags;
  std::string title;

  static constexpr std::string_view json_name = "ComboLegMarket";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&ComboLegMarket::category>("category"),
        json::field<&ComboLegMarket::end_date>("end_date"),
        json::field<&ComboLegMarket::event>("event"),
        json::field<&ComboLegMarket::group_item_title>("group_item_title"),
        json::field<&ComboLegMarket::icon_url>("icon_url"),
        json::field<&ComboLegMarket::image_url>("image_url"),
        json::field<&ComboLegMarket::line>("line"),
        json::field<&ComboLegMarket::market_id>("market_id"),
        json::field<&ComboLegMarket::outcome>("outcome"),
        json::field<&ComboLegMarket::outcomes>("outcomes"),
        json::field<&ComboLegMarket::question>("question"),
        json::field<&ComboLegMarket::slug>("slug"),
        json::field<&ComboLegMarket::sports_market_type>("sports_market_type"),
        json::field<&ComboLegMarket::subcategory>("subcategory"),
        json::field<&ComboLegMarket::tags>("tags"),
        json::field<&ComboLegMarket::title>("title"),
    };
  }
};

// One leg of a combo. No relation between legs or with the market is
// checked: indexes may repeat and need not match the leg's place.
struct ComboLeg {
  std::string leg_condition_id;
  double leg_current_price = 0;
  std::int32_t leg_index = 0;
  std::int32_t leg_outcome_index = 0;
  std::string leg_outcome_label;
  std::string leg_position_id;
  std::optional<std::string> leg_resolved_at;  // as sent; an empty text is a value
  std::string leg_status;
  ComboLegMarket market;

  static constexpr std::string_view json_name = "ComboLeg";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&ComboLeg::leg_condition_id>("leg_condition_id"),
        json::field<&ComboLeg::leg_current_price>("leg_current_price"),
        json::field<&ComboLeg::leg_index>("leg_index"),
        json::field<&ComboLeg::leg_outcome_index>("leg_outcome_index"),
        json::field<&ComboLeg::leg_outcome_label>("leg_outcome_label"),
        json::field<&ComboLeg::leg_position_id>("leg_position_id"),
        json::field<&ComboLeg::leg_resolved_at>("leg_resolved_at"),
        json::field<&ComboLeg::leg_status>("leg_status"),
        json::field<&ComboLeg::market>("market"),
    };
  }
};

// One event in the life of one of a wallet's combos.
struct ComboActivity {
  std::optional<double> amount_usdc;  // absent is not zero
  std::int64_t block_number = 0;
  std::string combo_condition_id;
  std::string combo_position_id;
  std::string id;
  std::vector<ComboLeg> legs;
  std::optional<double> payout_usdc;
  std::string proxy_wallet;
  std::int64_t timestamp = 0;  // as sent; no unit assumed
  std::string transaction_hash;
  std::string type;  // any kind the service sends

  static constexpr std::string_view json_name = "ComboActivity";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&ComboActivity::amount_usdc>("amount_usdc"),
        json::field<&ComboActivity::block_number>("block_number"),
        json::field<&ComboActivity::combo_condition_id>("combo_condition_id"),
        json::field<&ComboActivity::combo_position_id>("combo_position_id"),
        json::field<&ComboActivity::id>("id"),
        json::field<&ComboActivity::legs>("legs"),
        json::field<&ComboActivity::payout_usdc>("payout_usdc"),
        json::field<&ComboActivity::proxy_wallet>("proxy_wallet"),
        json::field<&ComboActivity::timestamp>("timestamp"),
        json::field<&ComboActivity::transaction_hash>("transaction_hash"),
        // The Python class has no attribute `type`: this one reads the key.
        json::field<&ComboActivity::type>("type").fixed("combo_activity_type"),
    };
  }
};

// One combo position of a wallet. The leg counts are as sent: they need not
// match the legs list or each other.
struct ComboPosition {
  std::string combo_condition_id;
  std::string combo_position_id;
  double current_size = 0;
  double entry_avg_price_usdc = 0;
  double entry_cost_usdc = 0;
  double entry_fees_usdc = 0;
  std::string first_entry_at;  // as sent; not parsed
  std::optional<std::int64_t> first_entry_at_micros;
  double gross_entry_cost_usdc = 0;
  std::vector<ComboLeg> legs;
  std::int32_t legs_pending = 0;
  std::int32_t legs_resolved = 0;
  std::int32_t legs_total = 0;
  std::uint32_t outcome_index = 0;
  std::string outcome_label;
  std::string proxy_wallet;
  double realized_payout_usdc = 0;
  bool redeemable = false;
  std::optional<std::string> resolved_at;
  std::string status;  // any status the service sends
  std::string updated_at;
  std::int64_t updated_at_micros = 0;

  static constexpr std::string_view json_name = "ComboPosition";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&ComboPosition::combo_condition_id>("combo_condition_id"),
        json::field<&ComboPosition::combo_position_id>("combo_position_id"),
        json::field<&ComboPosition::current_size>("current_size"),
        json::field<&ComboPosition::entry_avg_price_usdc>("entry_avg_price_usdc"),
        json::field<&ComboPosition::entry_cost_usdc>("entry_cost_usdc"),
        json::field<&ComboPosition::entry_fees_usdc>("entry_fees_usdc"),
        json::field<&ComboPosition::first_entry_at>("first_entry_at"),
        json::field<&ComboPosition::first_entry_at_micros>("first_entry_at_micros"),
        json::field<&ComboPosition::gross_entry_cost_usdc>("gross_entry_cost_usdc"),
        json::field<&ComboPosition::legs>("legs"),
        json::field<&ComboPosition::legs_pending>("legs_pending"),
        json::field<&ComboPosition::legs_resolved>("legs_resolved"),
        json::field<&ComboPosition::legs_total>("legs_total"),
        json::field<&ComboPosition::outcome_index>("outcome_index"),
        json::field<&ComboPosition::outcome_label>("outcome_label"),
        json::field<&ComboPosition::proxy_wallet>("proxy_wallet"),
        json::field<&ComboPosition::realized_payout_usdc>("realized_payout_usdc"),
        json::field<&ComboPosition::redeemable>("redeemable"),
        json::field<&ComboPosition::resolved_at>("resolved_at"),
        json::field<&ComboPosition::status>("status"),
        json::field<&ComboPosition::updated_at>("updated_at"),
        json::field<&ComboPosition::updated_at_micros>("updated_at_micros"),
    };
  }
};

// Each reader takes one value (object or array form for a record, a JSON
// array for a list) at the reader's position, whitespace first allowed; on
// success the position is just after its closing bracket and nothing after
// it has been read. On failure only the positioned error comes back; nothing
// read so far survives. In a list, the first failing element fails all.
std::expected<ComboLegEvent, json::Error> read_combo_leg_event(json::Reader& r);
std::expected<ComboLegMarket, json::Error> read_combo_leg_market(json::Reader& r);
std::expected<ComboLeg, json::Error> read_combo_leg(json::Reader& r);
std::expected<std::vector<ComboLeg>, json::Error> read_combo_leg_list(json::Reader& r);
std::expected<ComboActivity, json::Error> read_combo_activity(json::Reader& r);
std::expected<std::vector<ComboActivity>, json::Error> read_combo_activity_list(json::Reader& r);
std::expected<ComboPosition, json::Error> read_combo_position(json::Reader& r);
std::expected<std::vector<ComboPosition>, json::Error> read_combo_position_list(json::Reader& r);

}  // namespace veltrane::data::v2
