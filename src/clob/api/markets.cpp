/*
 * Builds the order-book market requests and sends them. A builder turns typed arguments into a
 * path, query pairs or a JSON body without any network traffic; a sender then takes over the
 * finished request and pairs it with the reader for its answer type. Keeping the two apart lets a
 * caller adjust a request before it is sent. Price calculation is the exception that also offers
 * both steps in one coroutine.
 */
#include "clob/api/markets.hpp"

#include <utility>

#include "clob/send.hpp"
#include "core/request.hpp"
#include "json/value.hpp"

namespace veltrane::clob {

ClobMarketsApi clob_markets_api(const ClobClientValue& value) {
  return ClobMarketsApi{value.client, value.chain_id};
}

// Gives the spelling used in both the price query and the calculation body; any value other than
// Buy becomes "SELL".
std::string_view side_text(Side side) noexcept { return side == Side::Buy ? "BUY" : "SELL"; }

// Wraps the core error in a ClobError, so that builders report failures in the same type as the
// senders.
std::expected<std::string, ClobError> clob_path_segment(std::string_view text,
                                                        std::string_view what) {
  std::expected<std::string, core::CoreError> segment = core::path_segment(text, what);
  if (!segment) return std::unexpected(ClobError(std::move(segment.error())));
  return std::move(*segment);
}

namespace {

ClobRequest get(const ClobMarketsApi& api, std::string_view path) {
  return new_clob_request(api.client, api.chain_id, std::string(path));
}

// Serves the endpoints that name their token "token_id"; the price history and the list by token
// ids use other keys and build their query themselves.
ClobRequest get_with_token(const ClobMarketsApi& api, std::string_view path,
                           std::string token_id) {
  ClobRequest r = get(api, path);
  r.query.push_back(core::QueryPair{"token_id", std::move(token_id)});
  return r;
}

}  // namespace

ClobRequest build_clob_book_request(const ClobMarketsApi& api, std::string token_id) {
  return get_with_token(api, "/book", std::move(token_id));
}

ClobRequest build_clob_prices_history_request(const ClobMarketsApi& api, std::string token_id) {
  ClobRequest r = get(api, "/prices-history");
  // This endpoint expects the token id under the key "market", so get_with_token does not fit.
  r.query.push_back(core::QueryPair{"market", std::move(token_id)});
  return r;
}

ClobRequest build_clob_markets_by_token_ids_request(const ClobMarketsApi& api,
                                                    std::vector<std::string> token_ids) {
  ClobRequest r = get(api, "/markets");
  // Each id becomes its own pair under a repeated key: ids "1" and "2" give clob_token_ids=1 and
  // clob_token_ids=2, in that order. An empty list adds no pair and leaves the same request as
  // build_clob_markets_request.
  r.query.reserve(token_ids.size());
  for (std::string& id : token_ids)
    r.query.push_back(core::QueryPair{"clob_token_ids", std::move(id)});
  return r;
}

ClobRequest build_clob_last_trade_price_request(const ClobMarketsApi& api, std::string token_id) {
  return get_with_token(api, "/last-trade-price", std::move(token_id));
}

std::expected<ClobRequest, ClobError> build_clob_market_request(const ClobMarketsApi& api,
                                                                std::string_view condition_id) {
  // The id becomes part of the path rather than a query value, so it has to pass the segment check
  // before it is joined on. That makes this the one builder here that can fail, and on failure no
  // request is created.
  auto segment = clob_path_segment(condition_id, "condition_id");
  if (!segment) return std::unexpected(std::move(segment.error()));
  return new_clob_request(api.client, api.chain_id, "/markets/" + *segment);
}

ClobRequest build_clob_price_request(const ClobMarketsApi& api, std::string token_id, Side side) {
  ClobRequest r = get_with_token(api, "/price", std::move(token_id));
  // Added after token_id, so the pairs are in the order token_id, side.
  r.query.push_back(core::QueryPair{"side", std::string(side_text(side))});
  return r;
}

ClobRequest build_clob_spread_request(const ClobMarketsApi& api, std::string token_id) {
  return get_with_token(api, "/spread", std::move(token_id));
}

ClobRequest build_clob_fee_rate_request(const ClobMarketsApi& api, std::string token_id) {
  return get_with_token(api, "/fee-rate", std::move(token_id));
}

ClobRequest build_clob_midpoint_request(const ClobMarketsApi& api, std::string token_id) {
  return get_with_token(api, "/midpoint", std::move(token_id));
}

ClobRequest build_clob_neg_risk_request(const ClobMarketsApi& api, std::string token_id) {
  return get_with_token(api, "/neg-risk", std::move(token_id));
}

ClobRequest build_clob_tick_size_request(const ClobMarketsApi& api, std::string token_id) {
  return get_with_token(api, "/tick-size", std::move(token_id));
}

ClobRequest build_clob_markets_request(const ClobMarketsApi& api) { return get(api, "/markets"); }

ClobRequest build_clob_simplified_markets_request(const ClobMarketsApi& api) {
  return get(api, "/simplified-markets");
}

ClobRequest build_clob_sampling_markets_request(const ClobMarketsApi& api) {
  return get(api, "/sampling-markets");
}

ClobRequest build_clob_sampling_simplified_markets_request(const ClobMarketsApi& api) {
  return get(api, "/sampling-simplified-markets");
}

// The senders from here on differ only in the record type and its reader, which must match. Each
// takes its request by value and moves it on, so a request is used up by sending it.
ClobResult<OrderBook> clob_send_order_book(ClobRequest request) {
  return clob_send_decoded<OrderBook>(std::move(request), &read_order_book);
}

ClobResult<PricesHistoryResponse> clob_send_prices_history(ClobRequest request) {
  return clob_send_decoded<PricesHistoryResponse>(std::move(request),
                                                  &read_prices_history_response);
}

ClobResult<ListMarketsResponse> clob_send_market_list(ClobRequest request) {
  return clob_send_decoded<ListMarketsResponse>(std::move(request), &read_list_markets_response);
}

// Does exactly what clob_send_market_list does, under a second name.
ClobResult<ListMarketsResponse> clob_fetch_market_list(ClobRequest request) {
  return clob_send_market_list(std::move(request));
}

ClobResult<LastTradePriceResponse> clob_send_last_trade_price(ClobRequest request) {
  return clob_send_decoded<LastTradePriceResponse>(std::move(request),
                                                   &read_last_trade_price_response);
}

ClobResult<ClobMarket> clob_send_market(ClobRequest request) {
  return clob_send_decoded<ClobMarket>(std::move(request), &read_clob_market);
}

ClobResult<PriceResponse> clob_send_price(ClobRequest request) {
  return clob_send_decoded<PriceResponse>(std::move(request), &read_price_response);
}

ClobResult<SpreadResponse> clob_send_spread(ClobRequest request) {
  return clob_send_decoded<SpreadResponse>(std::move(request), &read_spread_response);
}

ClobResult<FeeRateResponse> clob_send_fee_rate(ClobRequest request) {
  return clob_send_decoded<FeeRateResponse>(std::move(request), &read_fee_rate_response);
}

ClobResult<MidpointResponse> clob_send_midpoint(ClobRequest request) {
  return clob_send_decoded<MidpointResponse>(std::move(request), &read_midpoint_response);
}

ClobResult<NegRiskResponse> clob_send_neg_risk(ClobRequest request) {
  return clob_send_decoded<NegRiskResponse>(std::move(request), &read_neg_risk_response);
}

ClobResult<TickSizeResponse> clob_send_tick_size(ClobRequest request) {
  return clob_send_decoded<TickSizeResponse>(std::move(request), &read_tick_size_response);
}

ClobRequest build_clob_calculate_price_request(const ClobMarketsApi& api, std::string token_id,
                                               Side side, std::string amount) {
  ClobRequest r = get(api, "/calculate-price");
  // The shared helper takes no method, so it is set here; this is the one builder in the group
  // that sends a body.
  r.method = core::Method::Post;
  json::ObjectBuilder body(3);
  body.put("token_id", json::Value::string(std::move(token_id)));
  body.put("side", json::Value::string(side_text(side)));
  // The amount travels as a JSON string, so its digits stay as the caller wrote them: "0.10" is
  // not turned into the number 0.1.
  body.put("amount", json::Value::string(std::move(amount)));
  // finish() is called on an rvalue and uses up the builder, so every member must be put before
  // this line.
  r.body = std::move(body).finish();
  return r;
}

// The arguments are taken by value because this is a coroutine: its body starts only when awaited,
// and by then references to a caller's temporaries could dangle.
ClobResult<CalculatePriceResponse> clob_calculate_price(ClobMarketsApi api, std::string token_id,
                                                        Side side, std::string amount) {
  // The request is complete before the first suspension; a decoding or transport error comes back
  // in the result of the awaited send.
  ClobRequest r =
      build_clob_calculate_price_request(api, std::move(token_id), side, std::move(amount));
  co_return co_await clob_send_decoded<CalculatePriceResponse>(std::move(r),
                                                               &read_calculate_price_response);
}

}  // namespace veltrane::clob
