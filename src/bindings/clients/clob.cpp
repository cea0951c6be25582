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
// the two twins differ only in how the request is run. A request method's
// row names its route row (clob/api), which the generic sender runs.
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
#include "core/request.hpp"

namespace veltrane::bindings {
namespace {

// What every instance of the six classes holds.
struct ClobState {
  std::shared_ptr<const clob::ClobClientValue> service;
};

// Requests run where the client's transfers do.
boost::asio::any_io_executor home_executor(const ClobState& s) {
  return s.service->client.transport()->executor();
}

template <class T>
using Outcome = boost::asio::awaitable<std::expected<T, py::Error>>;

// ---- converters ---------------------------------------------------------------

// A condition id goes into the URL path as one escaped segment; "." and ".."
// would still climb out of "/markets/" when the URL is joined, so they are
// refused here, at the call, before anything is sent.
std::expected<std::string, py::Error> extract_condition_id(PyObject* obj) {
  std::expected<std::string, py::Error> text = py::extract_string(obj);
  if (!text) return text;
  std::expected<std::string, core::CoreError> segment = core::path_segment(*text, "condition_id");
  if (!segment) return std::unexpected(to_error(clob::ClobError(std::move(segment.error()))));
  return text;
}

// How a route row reaches the order-book service (method.hpp, route_method).
struct ClobCalls {
  static clob::ClobApi api(const ClobState& s) { return clob::clob_api(*s.service); }
  template <class Row, class... A>
  static auto send_value(const Row& row, const clob::ClobApi& api, A&&... a) {
    return clob::clob_send_value(row, api, std::forward<A>(a)...);
  }
};

// ---- request bodies -------------------------------------------------------------
// Ping is no route: it runs without the interpreter lock, on the exchange
// thread of the client (both twins). The state is a copy: one more reference on the client while the request lives.

// Whole seconds plus the nanoseconds over 10^9, as Python's float.
Outcome<double> ping(ClobState s) {
  clob::ClobApi api = clob::clob_api(*s.service);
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

// Each request method is its route row, its result maker and its Python
// parameters in the route's order (the wire keys are the route's). Every
// answer goes straight from the text into the JSON value the record holds.

template <class Maker, class... Params>
constexpr auto row(const char* name, const auto& route, Maker maker, Params... params) {
  return route_method<ClobCalls>(name, route, maker, params...);
}

constexpr auto kTokenId = required("token_id", py::extract_string);
// Any text at the call; checked inside the request, so a bad side surfaces
// when the call is awaited (or from the blocking call) and nothing is sent.
constexpr auto kSide = required("side", py::extract_string).inside(&parse_side_arg<clob::Side>);
constexpr auto kList = record_object<clob::ListMarketsResponse>;

constexpr auto kGet = row("get", clob::routes::kMarket, record_object<clob::ClobMarket>,
                          required("condition_id", extract_condition_id));
constexpr auto kGetByTokenIds = row("get_by_token_ids", clob::routes::kMarketsByTokenIds, kList,
                                    required("token_ids", py::extract_string_list));
constexpr auto kListMarkets = row("list", clob::routes::kMarkets, kList);
constexpr auto kOrderBook =
    row("order_book", clob::routes::kBook, record_object<clob::OrderBook>, kTokenId);
constexpr auto kPrice =
    row("price", clob::routes::kPrice, record_object<clob::PriceResponse>, kTokenId, kSide);
constexpr auto kMidpoint =
    row("midpoint", clob::routes::kMidpoint, record_object<clob::MidpointResponse>, kTokenId);
constexpr auto kPricesHistory = row("prices_history", clob::routes::kPricesHistory,
                                    record_object<clob::PricesHistoryResponse>, kTokenId);
constexpr auto kNegRisk =
    row("neg_risk", clob::routes::kNegRisk, record_object<clob::NegRiskResponse>, kTokenId);
constexpr auto kFeeRate =
    row("fee_rate", clob::routes::kFeeRate, record_object<clob::FeeRateResponse>, kTokenId);
constexpr auto kTickSize =
    row("tick_size", clob::routes::kTickSize, record_object<clob::TickSizeResponse>, kTokenId);
constexpr auto kSpread =
    row("spread", clob::routes::kSpread, record_object<clob::SpreadResponse>, kTokenId);
constexpr auto kLastTradePrice = row("last_trade_price", clob::routes::kLastTradePrice,
                                     record_object<clob::LastTradePriceResponse>, kTokenId);
constexpr auto kSimplified = row("simplified", clob::routes::kSimplifiedMarkets, kList);
constexpr auto kSampling = row("sampling", clob::routes::kSamplingMarkets, kList);
constexpr auto kSamplingSimplified =
    row("sampling_simplified", clob::routes::kSamplingSimplifiedMarkets, kList);
constexpr auto kCalculatePrice =
    row("calculate_price", clob::routes::kCalculatePrice,
        record_object<clob::CalculatePriceResponse>, kTokenId, kSide,
        required("amount", py::extract_string));

constexpr auto kPing = method("ping", &ping, &float_maker);
constexpr auto kServerTime =
    row("server_time", clob::routes::kServerTime, record_object<clob::ServerTimeResponse>);

// ---- classes --------------------------------------------------------------------
// Each pair of twins runs one list of rows, in the order Python lists them.

using MarketRows = Rows<kGet, kGetByTokenIds, kListMarkets, kOrderBook, kPrice, kMidpoint, kPricesHistory,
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

constexpr auto kMarkets = accessor<kClobMarkets>("markets");
constexpr auto kHealth = accessor<kClobHealth>("health");
constexpr auto kMarketsSync = accessor<kClobMarketsSync>("markets");
constexpr auto kHealthSync = accessor<kClobHealthSync>("health");

constexpr auto kNew = constructor(&build, optional("base_url", py::extract_string),
                                  optional("timeout_ms", py::extract_u64),
                                  optional("pool_size", py::extract_u64));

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
