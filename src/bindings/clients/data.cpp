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
// from the blocking call) and nothing is sent. The sub-APIs' rows and
// classes are in data_*.cpp (see data.hpp); this file has the roots, the
// health sub-API, and the registration.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/clients/data.hpp"
#include "bindings/clients/data_v2.hpp"
#include "data/api/health.hpp"

namespace veltrane::bindings::data_classes {

// ---- parameters -------------------------------------------------------------------

// A sequence of texts as the one pair the service reads: the texts joined
// with "," (each unchanged, empty ones included); none for an empty list.
std::expected<std::optional<std::string>, py::Error> extract_joined(PyObject* obj) {
  std::expected<std::vector<std::string>, py::Error> texts = py::extract_string_list(obj);
  if (!texts) return std::unexpected(std::move(texts.error()));
  return data::join_texts(*texts);
}

namespace {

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

constexpr auto kPing = method("ping", &ping, &float_maker);

// ---- classes --------------------------------------------------------------------

using HealthRows = Rows<kPing>;

}  // namespace

constinit py::Class<DataState> kDataApiHealth{.name = "DataApiHealth",
                                              .methods = HealthRows::async_table<kDataApiHealth>};
constinit py::Class<DataState> kDataApiHealthSync{
    .name = "DataApiHealthSync", .methods = HealthRows::blocking_table<kDataApiHealthSync>};

namespace {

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
}  // namespace veltrane::bindings::data_classes

namespace veltrane::bindings {

using namespace data_classes;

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
