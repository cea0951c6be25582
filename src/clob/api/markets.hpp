// The order-book market routes: one builder per route (arguments in, a
// ClobRequest out, nothing sent) and one sender per answer record (the send
// pipeline with that record's reader as its decode step).
//
//   route               builder                                     sender
//   GET /book           build_clob_book_request(token_id)           clob_send_order_book
//   GET /prices-history build_clob_prices_history_request(token_id) clob_send_prices_history
//   GET /markets        build_clob_markets_by_token_ids_request(ids) clob_send_market_list
//   GET /last-trade-price build_clob_last_trade_price_request      clob_send_last_trade_price
//   GET /markets/{id}   build_clob_market_request(condition_id)     clob_send_market
//   GET /price          build_clob_price_request(token_id, side)    clob_send_price
//   GET /spread         build_clob_spread_request(token_id)         clob_send_spread
//   GET /fee-rate       build_clob_fee_rate_request(token_id)       clob_send_fee_rate
//   GET /midpoint       build_clob_midpoint_request(token_id)       clob_send_midpoint
//   GET /neg-risk       build_clob_neg_risk_request(token_id)       clob_send_neg_risk
//   GET /tick-size      build_clob_tick_size_request(token_id)      clob_send_tick_size
//   GET /markets, /simplified-markets, /sampling-markets, /sampling-simplified-markets
//                       build_clob_{,simplified_,sampling_,sampling_simplified_}markets_request
//                                                                   clob_fetch_market_list
//   POST /calculate-price                                           clob_calculate_price
//
// Texts are taken exactly as given (nothing trimmed or checked); query pairs
// are form-urlencoded when the request is sent.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "clob/client.hpp"
#include "clob/error.hpp"
#include "clob/records/records.hpp"
#include "clob/request.hpp"

namespace veltrane::clob {

// What the ClobMarkets methods are called on: a copy of the client's
// HttpClient (sharing its pool, quotas and permits) and its chain id.
struct ClobMarketsApi {
  core::HttpClient client;
  std::uint64_t chain_id = kClobChainId;
};
ClobMarketsApi clob_markets_api(const ClobClientValue& value);

enum class Side : std::uint8_t { Buy, Sell };
std::string_view side_text(Side side) noexcept;  // "BUY", "SELL"

// One path segment (core::path_segment) with the order-book error: "." and
// ".." are refused with a Validation error naming `what`, before any request
// is made.
std::expected<std::string, ClobError> clob_path_segment(std::string_view text,
                                                        std::string_view what);

// ---- builders ---------------------------------------------------------------

ClobRequest build_clob_book_request(const ClobMarketsApi& api, std::string token_id);
ClobRequest build_clob_prices_history_request(const ClobMarketsApi& api, std::string token_id);
// One "clob_token_ids" pair per element; an empty list is the plain "/markets".
ClobRequest build_clob_markets_by_token_ids_request(const ClobMarketsApi& api,
                                                    std::vector<std::string> token_ids);
ClobRequest build_clob_last_trade_price_request(const ClobMarketsApi& api, std::string token_id);
// "/markets/" and the escaped condition id; refuses "." and "..".
std::expected<ClobRequest, ClobError> build_clob_market_request(const ClobMarketsApi& api,
                                                                std::string_view condition_id);
ClobRequest build_clob_price_request(const ClobMarketsApi& api, std::string token_id, Side side);
ClobRequest build_clob_spread_request(const ClobMarketsApi& api, std::string token_id);
ClobRequest build_clob_fee_rate_request(const ClobMarketsApi& api, std::string token_id);
ClobRequest build_clob_midpoint_request(const ClobMarketsApi& api, std::string token_id);
ClobRequest build_clob_neg_risk_request(const ClobMarketsApi& api, std::string token_id);
ClobRequest build_clob_tick_size_request(const ClobMarketsApi& api, std::string token_id);
ClobRequest build_clob_markets_request(const ClobMarketsApi& api);
ClobRequest build_clob_simplified_markets_request(const ClobMarketsApi& api);
ClobRequest build_clob_sampling_markets_request(const ClobMarketsApi& api);
ClobRequest build_clob_sampling_simplified_markets_request(const ClobMarketsApi& api);

// ---- senders ------------------------------------------------------------------

template <class T>
using ClobResult = boost::asio::awaitable<std::expected<T, ClobError>>;

ClobResult<OrderBook> clob_send_order_book(ClobRequest request);
ClobResult<PricesHistoryResponse> clob_send_prices_history(ClobRequest request);
ClobResult<ListMarketsResponse> clob_send_market_list(ClobRequest request);
ClobResult<ListMarketsResponse> clob_fetch_market_list(ClobRequest request);
ClobResult<LastTradePriceResponse> clob_send_last_trade_price(ClobRequest request);
ClobResult<ClobMarket> clob_send_market(ClobRequest request);
ClobResult<PriceResponse> clob_send_price(ClobRequest request);
ClobResult<SpreadResponse> clob_send_spread(ClobRequest request);
ClobResult<FeeRateResponse> clob_send_fee_rate(ClobRequest request);
ClobResult<MidpointResponse> clob_send_midpoint(ClobRequest request);
ClobResult<NegRiskResponse> clob_send_neg_risk(ClobRequest request);
ClobResult<TickSizeResponse> clob_send_tick_size(ClobRequest request);

// POST "/calculate-price" with the JSON body {"amount", "side", "token_id"}
// (all strings, amount exactly as given).
ClobRequest build_clob_calculate_price_request(const ClobMarketsApi& api, std::string token_id,
                                               Side side, std::string amount);
ClobResult<CalculatePriceResponse> clob_calculate_price(ClobMarketsApi api, std::string token_id,
                                                        Side side, std::string amount);

}  // namespace veltrane::clob
