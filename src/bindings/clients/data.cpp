// The trading-data client classes: the roots `DataApi` (awaitable) and
// `DataApiSync` (blocking), and their eight sub-APIs (user, trades, holders,
// open interest, live volume, leaderboard, builders, health), each with its
// blocking twin.
//
// Every object holds one shared reference to the trading-data client that
// its root built, so all sub-API objects of one root (and every request
// they have in flight) share one connection pool, one set of quotas with
// its pause after a 429, and one set of concurrency permits; dropping the
// root cuts nothing off. `DataApiUser` also holds the wallet address that
// `user(address)` was given, sent unchanged as the first pair of its
// routes. Every request goes to the client's main host.
//
// Each method is a row run by the generic frames of method.hpp, the
// awaitable class and its twin with the same row. The wallet's methods run
// in a variant of those frames that matches their enumeration texts at the
// call; everywhere else an enumeration text is matched inside the request,
// so a name the service does not know surfaces when the call is awaited (or
// from the blocking call) and nothing is sent.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/bindings.hpp"
#include "bindings/clients/data_v2.hpp"
#include "bindings/converters.hpp"
#include "core/route.hpp"
#include "data/api/builders.hpp"
#include "data/api/health.hpp"
#include "data/api/holders.hpp"
#include "data/api/leaderboard.hpp"
#include "data/api/live_volume.hpp"
#include "data/api/open_interest.hpp"
#include "data/api/trades.hpp"
#include "data/api/users.hpp"
#include "data/client.hpp"
#include "data/query.hpp"
#include "data/send.hpp"

namespace veltrane::bindings {
namespace {

template <class T>
using Outcome = boost::asio::awaitable<std::expected<T, py::Error>>;

// What every instance of the trading-data classes holds.
struct DataState {
  std::shared_ptr<const data::DataClient> service;
};

// What `DataApiUser` and its twin hold: the wallet, exactly as given (never
// checked, trimmed or re-cased), and the same shared client.
struct WalletState {
  std::string address;
  std::shared_ptr<const data::DataClient> service;
};

// Requests run where the client's transfers do.
boost::asio::any_io_executor home_executor(const DataState& s) {
  return s.service->main_client.transport()->executor();
}
boost::asio::any_io_executor home_executor(const WalletState& s) {
  return s.service->main_client.transport()->executor();
}

// ---- parameters -------------------------------------------------------------------

// An optional parameter whose converter already gives the optional value the
// route takes, so that an empty list and a list left out both send nothing
// (the route's list filters are one joined pair or none).
template <class Conv, class Late = AtCall>
struct Flat {
  const char* name;
  Conv conv;
  Late late{};
  using value_type = typename std::invoke_result_t<Conv, PyObject*>::value_type;
  static constexpr bool is_required = false;
  static constexpr bool has_late = !std::is_same_v<Late, AtCall>;

  template <class L>
  constexpr Flat<Conv, L> inside(L l) const {
    return {name, conv, l};
  }
};

template <class Conv>
constexpr Flat<Conv> flat(const char* name, Conv conv) {
  return {name, conv};
}

// A sequence of texts as the one pair the service reads: the texts joined
// with "," (each unchanged, empty ones included); none for an empty list.
std::expected<std::optional<std::string>, py::Error> extract_joined(PyObject* obj) {
  std::expected<std::vector<std::string>, py::Error> texts = py::extract_string_list(obj);
  if (!texts) return std::unexpected(std::move(texts.error()));
  return data::join_texts(*texts);
}

// The activity kinds as texts, matched later; an empty list is no filter.
std::expected<std::optional<std::vector<std::string>>, py::Error> extract_kind_names(
    PyObject* obj) {
  std::expected<std::vector<std::string>, py::Error> texts = py::extract_string_list(obj);
  if (!texts) return std::unexpected(std::move(texts.error()));
  if (texts->empty()) return std::optional<std::vector<std::string>>{};
  return std::optional<std::vector<std::string>>(std::move(*texts));
}

// Each kind matched in list order (the first unknown one is refused), then
// their names joined with ",", repeats kept.
std::expected<std::string, py::Error> join_kinds(std::vector<std::string> names) {
  std::vector<data::ActivityType> kinds;
  kinds.reserve(names.size());
  for (const std::string& name : names) {
    std::expected<data::ActivityType, py::Error> kind =
        parse_activity_type_arg<data::ActivityType>(name);
    if (!kind) return std::unexpected(std::move(kind.error()));
    kinds.push_back(*kind);
  }
  // Never empty: the list was not, and every accepted kind has a name.
  return data::join_activity_types(kinds).value_or(std::string());
}

// ---- how a row reaches the service ---------------------------------------------

// Route rows of the shared client: every request on a copy of the main
// host's core.
struct DataCalls {
  static const core::HttpClient& api(const DataState& s) { return s.service->main_client; }
  template <class Row, class... A>
  static auto send_value(const Row& row, const core::HttpClient& client, A&&... a) {
    return data::data_send_value(row, client, std::forward<A>(a)...);
  }
};

// A wallet's route seen from Python: the row without its leading `user`
// parameter, which the object's address fills.
template <class Row>
struct WalletRoute;
template <class Answer, class User, class... Rest>
struct WalletRoute<core::Route<Answer, User, Rest...>> {
  using arg_types = std::tuple<typename Rest::value_type...>;
  const core::Route<Answer, User, Rest...>* row;
};

template <const auto& Row>
constexpr auto wallet_route() {
  return WalletRoute<std::remove_cvref_t<decltype(Row)>>{&Row};
}

struct WalletApi {
  core::HttpClient client;
  std::string address;
};

struct WalletCalls {
  static WalletApi api(const WalletState& s) { return {s.service->main_client, s.address}; }
  template <class Row, class... A>
  static auto send_value(const Row& wallet, const WalletApi& api, A&&... a) {
    return data::data_send_value(*wallet.row, api.client, api.address, std::forward<A>(a)...);
  }
};

// ---- request bodies ---------------------------------------------------------------

// The health check is no route: one timed GET of the main host's base URL,
// without the lock, on the exchange thread of the client (both twins).
// Whole seconds plus the nanoseconds over 10^9, as Python's float.
Outcome<double> ping(DataState s) {
  auto elapsed = co_await data::data_ping(s.service->main_client);
  if (!elapsed) co_return std::unexpected(to_error(elapsed.error()));
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed->count(), 0));
  co_return static_cast<double>(ns / 1'000'000'000u) +
      static_cast<double>(ns % 1'000'000'000u) / 1000000000.0;
}

// ---- construction -----------------------------------------------------------------

// Only the main host's URL can be replaced; the other two keep their
// defaults.
std::expected<DataState, py::Error> build(std::optional<std::string> base_url,
                                          std::optional<std::uint64_t> timeout_ms,
                                          std::optional<std::uint64_t> pool_size) {
  data::DataClientConfig config = data::data_client_default_config();
  if (base_url) config.base_url = std::move(*base_url);
  if (timeout_ms) config.timeout_ms = *timeout_ms;
  if (pool_size) config.pool_size = *pool_size;
  auto client = data::build_data_client(std::move(config));
  if (!client) return std::unexpected(to_error(client.error()));
  return DataState{std::make_shared<const data::DataClient>(std::move(*client))};
}

// ---- rows ---------------------------------------------------------------------

template <class Maker, class... Params>
constexpr auto row(const char* name, const auto& route, Maker maker, Params... params) {
  return route_method<DataCalls>(name, route, maker, params...);
}

template <const auto& Route, class Maker, class... Params>
constexpr auto wallet_row(const char* name, Maker maker, Params... params) {
  // A wallet's enumeration texts are refused at the call.
  return route_method<WalletCalls>(name, wallet_route<Route>(), maker, params...)
      .checked_at_call();
}

constexpr auto kMarket = flat("market", &extract_joined);
constexpr auto kEventId = flat("event_id", &extract_joined);
constexpr auto kLimit = optional("limit", py::extract_u32);
constexpr auto kOffset = optional("offset", py::extract_u32);
constexpr auto kTitle = optional("title", py::extract_string);
constexpr auto kTakerOnly = optional("taker_only", py::extract_bool);
constexpr auto kFilterAmount = optional("filter_amount", py::extract_f64);
constexpr auto kSide =
    optional("side", py::extract_string).inside(&parse_side_arg<data::Side>);
constexpr auto kFilterType =
    optional("filter_type", py::extract_string).inside(&parse_filter_type_arg<data::FilterType>);
constexpr auto kSortDirection = optional("sort_direction", py::extract_string)
                                    .inside(&parse_sort_direction_arg<data::SortDirection>);
constexpr auto kTimePeriod = optional("time_period", py::extract_string)
                                 .inside(&parse_time_period_arg<data::LeaderboardTimePeriod>);

// The wallet's methods.
constexpr auto kListPositions = wallet_row<data::routes::kPositions>(
    "list_positions", array_record_list<data::Position>, kMarket, kEventId,
    optional("size_threshold", py::extract_f64), optional("redeemable", py::extract_bool),
    optional("mergeable", py::extract_bool), kLimit, kOffset,
    optional("sort_by", py::extract_string)
        .inside(&parse_position_sort_by_arg<data::PositionSortField>),
    kSortDirection, kTitle);
constexpr auto kPositionsValue = wallet_row<data::routes::kPositionsValue>(
    "positions_value", array_record_list<data::UserValue>, kMarket);
constexpr auto kClosedPositions = wallet_row<data::routes::kClosedPositions>(
    "closed_positions", array_record_list<data::ClosedPosition>, kMarket, kEventId, kTitle,
    kLimit, kOffset,
    optional("sort_by", py::extract_string)
        .inside(&parse_closed_position_sort_by_arg<data::ClosedPositionSortField>),
    kSortDirection);
constexpr auto kUserTrades = wallet_row<data::routes::kUserTrades>(
    "trades", array_record_list<data::Trade>, kMarket, kEventId, kSide, kTakerOnly, kFilterType,
    kFilterAmount, kLimit, kOffset);
constexpr auto kActivity = wallet_row<data::routes::kActivity>(
    "activity", array_record_list<data::Activity>, kMarket, kEventId,
    flat("activity_type", &extract_kind_names).inside(&join_kinds), kSide,
    optional("start", py::extract_i64), optional("end", py::extract_i64), kLimit, kOffset,
    optional("sort_by", py::extract_string)
        .inside(&parse_activity_sort_by_arg<data::ActivitySortField>),
    kSortDirection);
constexpr auto kTraded =
    wallet_row<data::routes::kTraded>("traded", record_object<data::UserTraded>);

// Trades of every wallet, or of one named as a filter.
constexpr auto kTradesList =
    row("list", data::routes::kTrades, array_record_list<data::Trade>,
        optional("user", py::extract_string), kMarket, kEventId, kSide, kTakerOnly, kFilterType,
        kFilterAmount, kLimit, kOffset);

// Holders: the markets are required, and an empty list sends no filter.
constexpr auto kHoldersList =
    row("list", data::routes::kHolders, array_record_list<data::MarketHolders>,
        required("markets", &extract_joined), kLimit, optional("min_balance", py::extract_u32));

constexpr auto kOpenInterestGet =
    row("get", data::routes::kOpenInterest, array_record_list<data::OpenInterest>, kMarket);

constexpr auto kLiveVolumeGet = row("get", data::routes::kLiveVolume,
                                    array_record_list<data::LiveVolume>,
                                    required("event_id", &py::extract_u64));

constexpr auto kLeaderboardGet = row(
    "get", data::routes::kLeaderboard, array_record_list<data::TraderRanking>,
    optional("category", py::extract_string)
        .inside(&parse_leaderboard_category_arg<data::LeaderboardCategory>),
    kTimePeriod,
    optional("order_by", py::extract_string)
        .inside(&parse_leaderboard_order_by_arg<data::LeaderboardOrderBy>),
    kLimit, kOffset, optional("user", py::extract_string),
    optional("user_name", py::extract_string));

constexpr auto kBuildersLeaderboard =
    row("leaderboard", data::routes::kBuildersLeaderboard,
        array_record_list<data::BuilderRanking>, kTimePeriod, kLimit, kOffset);
constexpr auto kBuildersVolume = row("volume", data::routes::kBuildersVolume,
                                     array_record_list<data::BuilderVolume>, kTimePeriod);

constexpr auto kPing = method("ping", &ping, &float_maker);

// ---- classes --------------------------------------------------------------------
// Each pair of twins runs one list of rows, in the order Python lists them.

using UserRows =
    Rows<kListPositions, kPositionsValue, kClosedPositions, kUserTrades, kActivity, kTraded>;
using TradeRows = Rows<kTradesList>;
using HolderRows = Rows<kHoldersList>;
using OpenInterestRows = Rows<kOpenInterestGet>;
using LiveVolumeRows = Rows<kLiveVolumeGet>;
using LeaderboardRows = Rows<kLeaderboardGet>;
using BuilderRows = Rows<kBuildersLeaderboard, kBuildersVolume>;
using HealthRows = Rows<kPing>;

constinit py::Class<WalletState> kDataApiUser{.name = "DataApiUser",
                                              .methods = UserRows::async_table<kDataApiUser>};
constinit py::Class<WalletState> kDataApiUserSync{
    .name = "DataApiUserSync", .methods = UserRows::blocking_table<kDataApiUserSync>};
constinit py::Class<DataState> kDataApiTrades{.name = "DataApiTrades",
                                              .methods = TradeRows::async_table<kDataApiTrades>};
constinit py::Class<DataState> kDataApiTradesSync{
    .name = "DataApiTradesSync", .methods = TradeRows::blocking_table<kDataApiTradesSync>};
constinit py::Class<DataState> kDataApiHolders{
    .name = "DataApiHolders", .methods = HolderRows::async_table<kDataApiHolders>};
constinit py::Class<DataState> kDataApiHoldersSync{
    .name = "DataApiHoldersSync", .methods = HolderRows::blocking_table<kDataApiHoldersSync>};
constinit py::Class<DataState> kDataApiOpenInterest{
    .name = "DataApiOpenInterest", .methods = OpenInterestRows::async_table<kDataApiOpenInterest>};
constinit py::Class<DataState> kDataApiOpenInterestSync{
    .name = "DataApiOpenInterestSync",
    .methods = OpenInterestRows::blocking_table<kDataApiOpenInterestSync>};
constinit py::Class<DataState> kDataApiLiveVolume{
    .name = "DataApiLiveVolume", .methods = LiveVolumeRows::async_table<kDataApiLiveVolume>};
constinit py::Class<DataState> kDataApiLiveVolumeSync{
    .name = "DataApiLiveVolumeSync",
    .methods = LiveVolumeRows::blocking_table<kDataApiLiveVolumeSync>};
constinit py::Class<DataState> kDataApiLeaderboard{
    .name = "DataApiLeaderboard", .methods = LeaderboardRows::async_table<kDataApiLeaderboard>};
constinit py::Class<DataState> kDataApiLeaderboardSync{
    .name = "DataApiLeaderboardSync",
    .methods = LeaderboardRows::blocking_table<kDataApiLeaderboardSync>};
constinit py::Class<DataState> kDataApiBuilders{
    .name = "DataApiBuilders", .methods = BuilderRows::async_table<kDataApiBuilders>};
constinit py::Class<DataState> kDataApiBuildersSync{
    .name = "DataApiBuildersSync", .methods = BuilderRows::blocking_table<kDataApiBuildersSync>};
constinit py::Class<DataState> kDataApiHealth{.name = "DataApiHealth",
                                              .methods = HealthRows::async_table<kDataApiHealth>};
constinit py::Class<DataState> kDataApiHealthSync{
    .name = "DataApiHealthSync", .methods = HealthRows::blocking_table<kDataApiHealthSync>};


// `user(address)`: a new wallet object holding the address and the client.
template <py::Class<WalletState>& Sub>
py::Result wallet_api(DataState s, std::string address) {
  return py::make_object<WalletState>(Sub, WalletState{std::move(address), std::move(s.service)});
}

template <py::Class<WalletState>& Sub>
constexpr auto wallet_accessor() {
  return method("user", &wallet_api<Sub>, nullptr, required("address", py::extract_string));
}

constexpr auto kUser = wallet_accessor<kDataApiUser>();
constexpr auto kTrades = accessor<kDataApiTrades>("trades");
constexpr auto kHolders = accessor<kDataApiHolders>("holders");
constexpr auto kOpenInterest = accessor<kDataApiOpenInterest>("open_interest");
constexpr auto kLiveVolume = accessor<kDataApiLiveVolume>("live_volume");
constexpr auto kLeaderboard = accessor<kDataApiLeaderboard>("leaderboard");
constexpr auto kBuilders = accessor<kDataApiBuilders>("builders");
constexpr auto kHealth = accessor<kDataApiHealth>("health");
constexpr auto kUserSync = wallet_accessor<kDataApiUserSync>();
constexpr auto kTradesSync = accessor<kDataApiTradesSync>("trades");
constexpr auto kHoldersSync = accessor<kDataApiHoldersSync>("holders");
constexpr auto kOpenInterestSync = accessor<kDataApiOpenInterestSync>("open_interest");
constexpr auto kLiveVolumeSync = accessor<kDataApiLiveVolumeSync>("live_volume");
constexpr auto kLeaderboardSync = accessor<kDataApiLeaderboardSync>("leaderboard");
constexpr auto kBuildersSync = accessor<kDataApiBuildersSync>("builders");
constexpr auto kHealthSync = accessor<kDataApiHealthSync>("health");

// `v2()`: the second-generation routes on a copy of the main host's core,
// sharing its pool, quotas and permits.
py::Result v2_api(DataState s) { return new_data_v2(s.service->main_client); }
py::Result v2_api_sync(DataState s) { return new_data_v2_sync(s.service->main_client); }
constexpr const char* kV2Doc =
    "The Data API v2 routes, sharing this client's connection pool and rate limiter.";
constexpr auto kV2 = method("v2", &v2_api, nullptr).with_doc(kV2Doc);
constexpr auto kV2Sync = method("v2", &v2_api_sync, nullptr).with_doc(kV2Doc);

constexpr auto kNew = constructor(&build, optional("base_url", py::extract_string),
                                  optional("timeout_ms", &py::extract_u64),
                                  optional("pool_size", &py::extract_u64));

constinit py::Class<DataState> kDataApi{
    .name = "DataApi",
    .doc = "DataApi(*, base_url=None, timeout_ms=None, pool_size=None)\n--\n\n",
    .methods = Rows<kUser, kTrades, kHolders, kOpenInterest, kLiveVolume, kLeaderboard,
                     kBuilders, kHealth, kV2>::immediate_table<kDataApi>,
    .tp_new = &new_slot<kDataApi, kNew>,
};
constinit py::Class<DataState> kDataApiSync{
    .name = "DataApiSync",
    .doc = "DataApiSync(*, base_url=None, timeout_ms=None, pool_size=None)\n--\n\n",
    .methods = Rows<kUserSync, kTradesSync, kHoldersSync, kOpenInterestSync, kLiveVolumeSync,
                     kLeaderboardSync, kBuildersSync, kHealthSync, kV2Sync>::immediate_table<kDataApiSync>,
    .tp_new = &new_slot<kDataApiSync, kNew>,
};

}  // namespace

ClassGroup data_client_classes() {
  static const ClassEntry entries[] = {
      class_entry(kDataApi),             class_entry(kDataApiSync),
      class_entry(kDataApiUser),         class_entry(kDataApiUserSync),
      class_entry(kDataApiTrades),       class_entry(kDataApiTradesSync),
      class_entry(kDataApiHolders),      class_entry(kDataApiHoldersSync),
      class_entry(kDataApiOpenInterest), class_entry(kDataApiOpenInterestSync),
      class_entry(kDataApiLiveVolume),   class_entry(kDataApiLiveVolumeSync),
      class_entry(kDataApiLeaderboard),  class_entry(kDataApiLeaderboardSync),
      class_entry(kDataApiBuilders),     class_entry(kDataApiBuildersSync),
      class_entry(kDataApiHealth),       class_entry(kDataApiHealthSync),
  };
  return entries;
}

}  // namespace veltrane::bindings
