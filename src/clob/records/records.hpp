// The order-book service's answer records: plain structs, each with one field
// table that the JSON platform's generic reader and writer walk:
//
//   std::expected<OrderBook, json::Error> book = json::from_body<OrderBook>(body);
//   json::Value value = json::to_value(*book);  // what the Python record holds
//   // or both in one pass: json::value_from_text<OrderBook>(text)
//
// Readers accept the object form (exact keys, undeclared keys skipped whole,
// a repeated declared key refused) and the array form (fields in declaration
// order); only JSON whitespace may follow the record. Writers put every
// field, an absent one as null; the JSON value keeps its keys sorted.
//
// `json_name` is the name the service gives the record; it appears in the
// reader's messages ("struct Market", "struct Market with 17 elements").
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/decimal.hpp"
#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

namespace veltrane::clob {

// The tick size comes as a JSON string or a JSON number; either way it is
// kept as text (a number as its shortest round-trip text: 0.010 -> "0.01").
// Any other value fails with "expected string or number for tick size".
bool read_tick_size_text(json::Reader& r, std::string& out);

// ---------------------------------------------------------------- markets

struct ClobMarketToken {
  std::optional<std::string> token_id;
  std::string outcome;
  std::optional<double> price;
  std::optional<bool> winner;

  static constexpr std::string_view json_name = "MarketToken";
  static constexpr json::RecordOptions json_options{.class_name = "ClobMarketToken"};
  static constexpr auto json_fields() {
    return std::array{
        json::field<&ClobMarketToken::token_id>("token_id"),
        json::field<&ClobMarketToken::outcome>("outcome"),
        json::field<&ClobMarketToken::price>("price"),
        json::field<&ClobMarketToken::winner>("winner"),
    };
  }
};

struct ClobMarket {
  std::string condition_id;
  std::optional<std::string> question_id;
  std::vector<ClobMarketToken> tokens;  // required, even when empty
  std::optional<json::Value> rewards;   // any JSON value as received; null is absent
  std::optional<double> minimum_order_size;
  std::optional<double> minimum_tick_size;
  std::optional<std::string> description;
  std::optional<std::string> category;
  std::optional<std::string> end_date_iso;  // kept as text, not a date
  std::optional<std::string> question;
  bool active = false;
  bool closed = false;
  bool archived = false;
  std::optional<bool> accepting_orders;
  std::optional<bool> neg_risk;
  std::optional<std::string> neg_risk_market_id;
  std::optional<bool> enable_order_book;

  static constexpr std::string_view json_name = "Market";
  static constexpr json::RecordOptions json_options{.class_name = "ClobMarket"};
  static constexpr auto json_fields() {
    return std::array{
        json::field<&ClobMarket::condition_id>("condition_id"),
        json::field<&ClobMarket::question_id>("question_id"),
        json::field<&ClobMarket::tokens>("tokens"),
        json::field<&ClobMarket::rewards>("rewards"),
        json::field<&ClobMarket::minimum_order_size>("minimum_order_size"),
        json::field<&ClobMarket::minimum_tick_size>("minimum_tick_size"),
        json::field<&ClobMarket::description>("description"),
        json::field<&ClobMarket::category>("category"),
        json::field<&ClobMarket::end_date_iso>("end_date_iso"),
        json::field<&ClobMarket::question>("question"),
        json::field<&ClobMarket::active>("active"),
        json::field<&ClobMarket::closed>("closed"),
        json::field<&ClobMarket::archived>("archived"),
        // Read and kept (to_dict, str), but no attribute of the Python class.
        json::field<&ClobMarket::accepting_orders>("accepting_orders").unexposed(),
        json::field<&ClobMarket::neg_risk>("neg_risk"),
        json::field<&ClobMarket::neg_risk_market_id>("neg_risk_market_id"),
        json::field<&ClobMarket::enable_order_book>("enable_order_book"),
    };
  }
};

struct ListMarketsResponse {
  std::vector<ClobMarket> data;  // required, even when empty
  std::optional<std::string> next_cursor;

  static constexpr std::string_view json_name = "ListMarketsResponse";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&ListMarketsResponse::data>("data"),
        json::field<&ListMarketsResponse::next_cursor>("next_cursor"),
    };
  }
};

// ------------------------------------------------------------- order book

// Exact decimals, read from JSON strings and written back as their text with
// the fraction digits the service sent ("0.50" stays "0.50").
struct OrderLevel {
  json::Decimal price;
  json::Decimal size;

  static constexpr std::string_view json_name = "OrderLevel";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&OrderLevel::price>("price"),
        json::field<&OrderLevel::size>("size"),
    };
  }
};

struct OrderBook {
  std::string market;
  std::string asset_id;
  std::vector<OrderLevel> bids;  // answer order, required even when empty
  std::vector<OrderLevel> asks;
  std::string timestamp;  // text as sent, never a number
  std::string hash;
  std::optional<std::string> min_order_size;
  std::optional<std::string> tick_size;
  std::optional<bool> neg_risk;
  std::optional<std::string> last_trade_price;

  static constexpr std::string_view json_name = "OrderBook";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&OrderBook::market>("market"),
        json::field<&OrderBook::asset_id>("asset_id"),
        json::field<&OrderBook::bids>("bids"),
        json::field<&OrderBook::asks>("asks"),
        json::field<&OrderBook::timestamp>("timestamp"),
        json::field<&OrderBook::hash>("hash"),
        json::field<&OrderBook::min_order_size>("min_order_size"),
        json::field<&OrderBook::tick_size>("tick_size"),
        // The array form may end just before neg_risk; it is then absent.
        json::field<&OrderBook::neg_risk>("neg_risk", json::Presence::Defaulted),
        json::field<&OrderBook::last_trade_price>("last_trade_price"),
    };
  }
};

// ---------------------------------------------------------- price answers
// Prices travel as the service's texts, never as numbers.

struct PriceResponse {
  std::string price;

  static constexpr std::string_view json_name = "PriceResponse";
  static constexpr auto json_fields() {
    return std::array{json::field<&PriceResponse::price>("price")};
  }
};

struct MidpointResponse {
  std::string mid;

  static constexpr std::string_view json_name = "MidpointResponse";
  static constexpr auto json_fields() {
    return std::array{json::field<&MidpointResponse::mid>("mid")};
  }
};

struct SpreadResponse {
  std::optional<std::string> token_id;
  std::string spread;
  std::optional<std::string> bid;
  std::optional<std::string> ask;

  static constexpr std::string_view json_name = "SpreadResponse";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&SpreadResponse::token_id>("token_id"),
        json::field<&SpreadResponse::spread>("spread"),
        json::field<&SpreadResponse::bid>("bid"),
        json::field<&SpreadResponse::ask>("ask"),
    };
  }
};

struct LastTradePriceResponse {
  std::optional<std::string> token_id;
  std::optional<std::string> price;
  std::optional<std::string> last_trade_price;
  std::optional<std::string> side;  // as received; no enumeration
  std::optional<std::string> timestamp;

  static constexpr std::string_view json_name = "LastTradePriceResponse";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&LastTradePriceResponse::token_id>("token_id"),
        // These two are kept for to_dict and str only: no attributes.
        json::field<&LastTradePriceResponse::price>("price").unexposed(),
        json::field<&LastTradePriceResponse::last_trade_price>("last_trade_price"),
        json::field<&LastTradePriceResponse::side>("side").unexposed(),
        json::field<&LastTradePriceResponse::timestamp>("timestamp"),
    };
  }
};

struct CalculatePriceResponse {
  std::string price;

  static constexpr std::string_view json_name = "CalculatePriceResponse";
  static constexpr auto json_fields() {
    return std::array{json::field<&CalculatePriceResponse::price>("price")};
  }
};

// ------------------------------------------------- one-member token answers

struct FeeRateResponse {
  std::uint32_t base_fee = 0;

  static constexpr std::string_view json_name = "FeeRateResponse";
  static constexpr auto json_fields() {
    return std::array{json::field<&FeeRateResponse::base_fee>("base_fee")};
  }
};

struct NegRiskResponse {
  bool neg_risk = false;

  static constexpr std::string_view json_name = "NegRiskResponse";
  static constexpr auto json_fields() {
    return std::array{json::field<&NegRiskResponse::neg_risk>("neg_risk")};
  }
};

struct TickSizeResponse {
  std::string minimum_tick_size;

  static constexpr std::string_view json_name = "TickSizeResponse";
  static constexpr auto json_fields() {
    return std::array{json::field<&TickSizeResponse::minimum_tick_size, read_tick_size_text>(
        "minimum_tick_size")};
  }
};

// ----------------------------------------------------------- price history

struct PriceHistoryPoint {
  std::int64_t t = 0;  // time stamp as sent
  double p = 0.0;      // price

  static constexpr std::string_view json_name = "PriceHistoryPoint";
  static constexpr auto json_fields() {
    return std::array{
        // The service's one-letter keys, under readable attribute names.
        json::field<&PriceHistoryPoint::t>("t").fixed("timestamp"),
        json::field<&PriceHistoryPoint::p>("p").fixed("price"),
    };
  }
};

struct PricesHistoryResponse {
  std::vector<PriceHistoryPoint> history;  // required, even when empty

  static constexpr std::string_view json_name = "PricesHistoryResponse";
  static constexpr auto json_fields() {
    return std::array{json::field<&PricesHistoryResponse::history>("history")};
  }
};

// ------------------------------------------------------------- server time

// The "/time" answer is a bare JSON integer, read by its route's own reader
// (api/health.hpp); the record holds it as {"time": n}.
struct ServerTimeResponse {
  std::int64_t time = 0;

  static constexpr std::string_view json_name = "ServerTimeResponse";
  static constexpr auto json_fields() {
    return std::array{json::field<&ServerTimeResponse::time>("time")};
  }
};

// Puts key -> array of {"price": text, "size": text}, one object per level in
// list order, each decimal as its exact text. A key already put is replaced.
void json_object_put_order_level_list(json::ObjectBuilder& object, std::string key,
                                      const std::vector<OrderLevel>& levels);

}  // namespace veltrane::clob
