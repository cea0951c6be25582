#include "clob/records/records.hpp"

#include <utility>

#include "json/writer.hpp"

namespace veltrane::clob {

bool read_tick_size_text(json::Reader& r, std::string& out) {
  // Read whole, nested values included, so that a bad value is refused only
  // after it is known to be valid JSON.
  json::Value v;
  if (!r.read_value(v)) return false;
  if (v.kind() == json::Kind::String) {
    out = v.as_string();
    return true;
  }
  if (json::is_number(v)) {
    out = json::number_text(v);
    return true;
  }
  return r.fail("expected string or number for tick size");
}

// ---------------------------------------------------------------- readers

std::expected<ClobMarket, json::Error> read_clob_market(std::string_view body) {
  return json::from_body<ClobMarket>(body);
}
std::expected<ListMarketsResponse, json::Error> read_list_markets_response(std::string_view body) {
  return json::from_body<ListMarketsResponse>(body);
}
std::expected<OrderBook, json::Error> read_order_book(std::string_view body) {
  return json::from_body<OrderBook>(body);
}
std::expected<PriceResponse, json::Error> read_price_response(std::string_view body) {
  return json::from_body<PriceResponse>(body);
}
std::expected<MidpointResponse, json::Error> read_midpoint_response(std::string_view body) {
  return json::from_body<MidpointResponse>(body);
}
std::expected<SpreadResponse, json::Error> read_spread_response(std::string_view body) {
  return json::from_body<SpreadResponse>(body);
}
std::expected<LastTradePriceResponse, json::Error> read_last_trade_price_response(
    std::string_view body) {
  return json::from_body<LastTradePriceResponse>(body);
}
std::expected<FeeRateResponse, json::Error> read_fee_rate_response(std::string_view body) {
  return json::from_body<FeeRateResponse>(body);
}
std::expected<NegRiskResponse, json::Error> read_neg_risk_response(std::string_view body) {
  return json::from_body<NegRiskResponse>(body);
}
std::expected<TickSizeResponse, json::Error> read_tick_size_response(std::string_view body) {
  return json::from_body<TickSizeResponse>(body);
}
std::expected<PricesHistoryResponse, json::Error> read_prices_history_response(
    std::string_view body) {
  return json::from_body<PricesHistoryResponse>(body);
}
std::expected<CalculatePriceResponse, json::Error> read_calculate_price_response(
    std::string_view body) {
  return json::from_body<CalculatePriceResponse>(body);
}

// ---------------------------------------------------------------- writers

json::Value serialize_clob_market(ClobMarket market) { return json::to_value(market); }
json::Value serialize_list_markets_response(ListMarketsResponse response) {
  return json::to_value(response);
}
json::Value serialize_order_book(OrderBook book) { return json::to_value(book); }
json::Value serialize_price_response(PriceResponse response) { return json::to_value(response); }
json::Value serialize_midpoint_response(MidpointResponse response) {
  return json::to_value(response);
}
json::Value serialize_spread_response(SpreadResponse response) { return json::to_value(response); }
json::Value serialize_last_trade_price_response(LastTradePriceResponse response) {
  return json::to_value(response);
}
json::Value serialize_fee_rate_response(FeeRateResponse response) {
  return json::to_value(response);
}
json::Value serialize_neg_risk_response(NegRiskResponse response) {
  return json::to_value(response);
}
json::Value serialize_tick_size_response(TickSizeResponse response) {
  return json::to_value(response);
}
json::Value serialize_prices_history_response(PricesHistoryResponse response) {
  return json::to_value(response);
}
json::Value serialize_calculate_price_response(CalculatePriceResponse response) {
  return json::to_value(response);
}
json::Value serialize_server_time_response(ServerTimeResponse response) {
  json::ObjectBuilder object(1);
  object.put("time", json::to_value(response.time));
  return std::move(object).finish();
}

void json_object_put_order_level_list(json::ObjectBuilder& object, std::string key,
                                      const std::vector<OrderLevel>& levels) {
  object.put(std::move(key), json::to_value(levels));
}

}  // namespace veltrane::clob
