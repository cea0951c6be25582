// The order-book client classes: `ClobClient`, `ClobMarkets`, `ClobHealth`
// (awaitable) and their blocking twins `ClobClientSync`, `ClobMarketsSync`,
// `ClobHealthSync`.
//
// Every object holds one shared reference to the order-book client that its
// root built, so all sub-API objects of one root (and every request they have
// in flight) share one connection pool, one set of quotas and one limit of
// concurrent requests; dropping the root cuts nothing off. Each method is a
// row below, run by the generic frames of method.hpp: the awaitable class
// with `async_def`, its twin with `blocking_def`, both with the same row, so
// the two twins differ only in how the request is run.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/bindings.hpp"
#include "clob/api/health.hpp"
#include "clob/api/markets.hpp"
#include "clob/client.hpp"
#include "clob/records/records.hpp"
#include "clob/send.hpp"

namespace veltrane::bindings {
namespace {

// What every instance of the six classes holds.
struct ClobState {
  std::shared_ptr<const clob::ClobClientValue> service;
};

template <class T>
using Outcome = boost::asio::awaitable<std::expected<T, py::Error>>;

// ---- converters ---------------------------------------------------------------

// A non-negative int (or anything with __index__) below 2^64.
std::expected<std::uint64_t, py::Error> extract_u64(PyObject* obj) {
  py::Ref index = py::Ref::steal(PyNumber_Index(obj));
  if (!index) return std::unexpected(py::Error::fetch());
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == std::numeric_limits<unsigned long long>::max() && PyErr_Occurred())
    return std::unexpected(py::Error::fetch());
  return static_cast<std::uint64_t>(v);
}

// A condition id goes into the URL path as one escaped segment; "." and ".."
// would still climb out of "/markets/" when the URL is joined, so they are
// refused here, at the call, before anything is sent.
std::expected<std::string, py::Error> extract_condition_id(PyObject* obj) {
  std::expected<std::string, py::Error> text = py::extract_string(obj);
  if (!text) return text;
  std::expected<std::string, clob::ClobError> segment =
      clob::clob_path_segment(*text, "condition_id");
  if (!segment) return std::unexpected(to_error(segment.error()));
  return text;
}

// ---- request bodies -------------------------------------------------------------
// Each runs without the interpreter lock, on the bridge runtime (awaitable)
// or on the calling thread (blocking, run_blocking). The state is a copy: one
// more reference on the client for as long as the request lives.

// The answer text goes straight into the JSON value that the record's
// writer would make of the record its reader would make (one pass, no C++
// record in between; the send pipeline has already made the text valid
// UTF-8). The same request, the same errors as the route's sender.
template <auto Build, class Record>
Outcome<json::Value> token_route(ClobState s, std::string token_id) {
  clob::ClobMarketsApi api = clob::clob_markets_api(*s.service);
  auto value = co_await clob::clob_send_decoded<json::Value>(Build(api, std::move(token_id)),
                                                             &json::value_from_text<Record>);
  if (!value) co_return std::unexpected(to_error(value.error()));
  co_return std::move(*value);
}

template <auto Build>
Outcome<json::Value> market_list(ClobState s) {
  clob::ClobMarketsApi api = clob::clob_markets_api(*s.service);
  auto page = co_await clob::clob_fetch_market_list(Build(api));
  if (!page) co_return std::unexpected(to_error(page.error()));
  co_return clob::serialize_list_markets_response(std::move(*page));
}

Outcome<json::Value> get_market(ClobState s, std::string condition_id) {
  clob::ClobMarketsApi api = clob::clob_markets_api(*s.service);
  std::expected<clob::ClobRequest, clob::ClobError> request =
      clob::build_clob_market_request(api, condition_id);
  if (!request) co_return std::unexpected(to_error(request.error()));
  auto market = co_await clob::clob_send_market(std::move(*request));
  if (!market) co_return std::unexpected(to_error(market.error()));
  co_return clob::serialize_clob_market(std::move(*market));
}

Outcome<json::Value> markets_by_token_ids(ClobState s, std::vector<std::string> token_ids) {
  clob::ClobMarketsApi api = clob::clob_markets_api(*s.service);
  auto page = co_await clob::clob_send_market_list(
      clob::build_clob_markets_by_token_ids_request(api, std::move(token_ids)));
  if (!page) co_return std::unexpected(to_error(page.error()));
  co_return clob::serialize_list_markets_response(std::move(*page));
}

// The side is any text at the call; it is checked here, inside the request,
// so a bad one surfaces when the call is awaited (or from the blocking call)
// and nothing is sent.
Outcome<json::Value> price(ClobState s, std::string token_id, std::string side_text) {
  std::expected<clob::Side, py::Error> side = parse_side_arg<clob::Side>(side_text);
  if (!side) co_return std::unexpected(std::move(side.error()));
  clob::ClobMarketsApi api = clob::clob_markets_api(*s.service);
  auto answer =
      co_await clob::clob_send_price(clob::build_clob_price_request(api, std::move(token_id), *side));
  if (!answer) co_return std::unexpected(to_error(answer.error()));
  co_return clob::serialize_price_response(std::move(*answer));
}

Outcome<json::Value> calculate_price(ClobState s, std::string token_id, std::string side_text,
                                     std::string amount) {
  std::expected<clob::Side, py::Error> side = parse_side_arg<clob::Side>(side_text);
  if (!side) co_return std::unexpected(std::move(side.error()));
  clob::ClobMarketsApi api = clob::clob_markets_api(*s.service);
  auto answer =
      co_await clob::clob_calculate_price(std::move(api), std::move(token_id), *side, std::move(amount));
  if (!answer) co_return std::unexpected(to_error(answer.error()));
  co_return clob::serialize_calculate_price_response(std::move(*answer));
}

Outcome<json::Value> server_time(ClobState s) {
  clob::ClobHealthApi api = clob::clob_health_api(*s.service);
  auto time = co_await clob::clob_send_server_time(clob::build_clob_server_time_request(api));
  if (!time) co_return std::unexpected(to_error(time.error()));
  co_return clob::serialize_server_time_response(std::move(*time));
}

// Whole seconds plus the nanoseconds over 10^9, as Python's float.
Outcome<double> ping(ClobState s) {
  clob::ClobHealthApi api = clob::clob_health_api(*s.service);
  auto elapsed = co_await clob::clob_ping(std::move(api));
  if (!elapsed) co_return std::unexpected(to_error(elapsed.error()));
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed->count(), 0));
  co_return static_cast<double>(ns / 1'000'000'000u) +
      static_cast<double>(ns % 1'000'000'000u) / 1000000000.0;
}

std::expected<ClobState, py::Error> build(std::optional<std::string> base_url,
                                          std::optional<std::uint64_t> timeout_ms,
                                          std::optional<std::uint64_t> pool_size) {
  clob::ClobConfig config;
  if (base_url) config.base_url = std::move(*base_url);
  if (timeout_ms) config.timeout_ms = *timeout_ms;
  if (pool_size) config.pool_size = *pool_size;
  auto client = clob::build_clob_client(std::move(config));
  if (!client) return std::unexpected(to_error(client.error()));
  return ClobState{std::move(*client)};
}

// ---- rows ---------------------------------------------------------------------

constexpr auto kTokenId = required("token_id", py::extract_string);
constexpr auto kSide = required("side", py::extract_string);

constexpr auto kGet = method("get", &get_market,
                             record_object<clob::ClobMarket>,
                             required("condition_id", extract_condition_id));
constexpr auto kGetByTokenIds =
    method("get_by_token_ids", &markets_by_token_ids,
           record_object<clob::ListMarketsResponse>, required("token_ids", py::extract_string_list));
constexpr auto kList = method("list",
                              &market_list<&clob::build_clob_markets_request>,
                              record_object<clob::ListMarketsResponse>);
constexpr auto kOrderBook = method(
    "order_book",
    &token_route<&clob::build_clob_book_request, clob::OrderBook>,
    record_object<clob::OrderBook>, kTokenId);
constexpr auto kPrice = method("price", &price,
                               record_object<clob::PriceResponse>, kTokenId, kSide);
constexpr auto kMidpoint = method(
    "midpoint",
    &token_route<&clob::build_clob_midpoint_request, clob::MidpointResponse>,
    record_object<clob::MidpointResponse>, kTokenId);
// The price history names its token "market" on the wire.
constexpr auto kPricesHistory = method(
    "prices_history",
    &token_route<&clob::build_clob_prices_history_request, clob::PricesHistoryResponse>,
    record_object<clob::PricesHistoryResponse>, kTokenId);
constexpr auto kNegRisk = method(
    "neg_risk",
    &token_route<&clob::build_clob_neg_risk_request, clob::NegRiskResponse>,
    record_object<clob::NegRiskResponse>, kTokenId);
constexpr auto kFeeRate = method(
    "fee_rate",
    &token_route<&clob::build_clob_fee_rate_request, clob::FeeRateResponse>,
    record_object<clob::FeeRateResponse>, kTokenId);
constexpr auto kTickSize = method(
    "tick_size",
    &token_route<&clob::build_clob_tick_size_request, clob::TickSizeResponse>,
    record_object<clob::TickSizeResponse>, kTokenId);
constexpr auto kSpread = method(
    "spread",
    &token_route<&clob::build_clob_spread_request, clob::SpreadResponse>,
    record_object<clob::SpreadResponse>, kTokenId);
constexpr auto kLastTradePrice = method(
    "last_trade_price",
    &token_route<&clob::build_clob_last_trade_price_request, clob::LastTradePriceResponse>,
    record_object<clob::LastTradePriceResponse>, kTokenId);
constexpr auto kSimplified = method("simplified",
                                    &market_list<&clob::build_clob_simplified_markets_request>,
                                    record_object<clob::ListMarketsResponse>);
constexpr auto kSampling = method("sampling",
                                  &market_list<&clob::build_clob_sampling_markets_request>,
                                  record_object<clob::ListMarketsResponse>);
constexpr auto kSamplingSimplified =
    method("sampling_simplified",
           &market_list<&clob::build_clob_sampling_simplified_markets_request>,
           record_object<clob::ListMarketsResponse>);
constexpr auto kCalculatePrice =
    method("calculate_price",
           &calculate_price, record_object<clob::CalculatePriceResponse>, kTokenId, kSide,
           required("amount", py::extract_string));

constexpr auto kPing = method("ping", &ping, &float_maker);
constexpr auto kServerTime = method("server_time", &server_time,
                                    record_object<clob::ServerTimeResponse>);

// ---- classes --------------------------------------------------------------------
// Each pair of twins runs one list of rows, in the order Python lists them.

using MarketRows = Rows<kGet, kGetByTokenIds, kList, kOrderBook, kPrice, kMidpoint, kPricesHistory,
                        kNegRisk, kFeeRate, kTickSize, kSpread, kLastTradePrice, kSimplified,
                        kSampling, kSamplingSimplified, kCalculatePrice>;
using HealthRows = Rows<kPing, kServerTime>;

constinit py::Class<ClobState> kClobMarkets{.name = "ClobMarkets",
                                            .methods = MarketRows::async_table<kClobMarkets>};
constinit py::Class<ClobState> kClobMarketsSync{
    .name = "ClobMarketsSync", .methods = MarketRows::blocking_table<kClobMarketsSync>};
constinit py::Class<ClobState> kClobHealth{.name = "ClobHealth",
                                           .methods = HealthRows::async_table<kClobHealth>};
constinit py::Class<ClobState> kClobHealthSync{
    .name = "ClobHealthSync", .methods = HealthRows::blocking_table<kClobHealthSync>};

// An accessor: a new sub-API object holding the same client.
template <py::Class<ClobState>& Sub>
py::Result sub_api(ClobState s) {
  return py::make_object<ClobState>(Sub, std::move(s));
}

constexpr auto kMarkets = method("markets", &sub_api<kClobMarkets>, nullptr);
constexpr auto kHealth = method("health", &sub_api<kClobHealth>, nullptr);
constexpr auto kMarketsSync = method("markets", &sub_api<kClobMarketsSync>, nullptr);
constexpr auto kHealthSync = method("health", &sub_api<kClobHealthSync>, nullptr);

constexpr auto kNew = constructor(&build, optional("base_url", py::extract_string),
                                  optional("timeout_ms", extract_u64),
                                  optional("pool_size", extract_u64));

constinit py::Class<ClobState> kClobClient{
    .name = "ClobClient",
    .doc = "ClobClient(*, base_url=None, timeout_ms=None, pool_size=None)\n--\n\n",
    .methods = Rows<kMarkets, kHealth>::immediate_table<kClobClient>,
    .tp_new = &new_slot<kClobClient, kNew>,
};
constinit py::Class<ClobState> kClobClientSync{
    .name = "ClobClientSync",
    .doc = "ClobClientSync(*, base_url=None, timeout_ms=None, pool_size=None)\n--\n\n",
    .methods = Rows<kMarketsSync, kHealthSync>::immediate_table<kClobClientSync>,
    .tp_new = &new_slot<kClobClientSync, kNew>,
};

}  // namespace

ClassGroup clob_client_classes() {
  static const ClassEntry entries[] = {
      class_entry(kClobClient),      class_entry(kClobClientSync), class_entry(kClobMarkets),
      class_entry(kClobMarketsSync), class_entry(kClobHealth),     class_entry(kClobHealthSync),
  };
  return entries;
}

}  // namespace veltrane::bindings
