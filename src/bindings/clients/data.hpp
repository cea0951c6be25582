// What the trading-data client's source files share: the states the
// instances hold, the parameters of several sub-APIs, the adapter to the
// trading-data sender, and the class objects themselves.
//
// The classes are spread over several files so that each compiles cheaply
// (every request method instantiates its own frames): data.cpp has the
// roots, their accessors, the health check and the registration list;
// data_<sub-APIs>.cpp the request methods of a few sub-APIs each.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/bindings.hpp"
#include "bindings/converters.hpp"
#include "core/route.hpp"
#include "data/client.hpp"
#include "data/query.hpp"
#include "data/send.hpp"

namespace veltrane::bindings::data_classes {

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
inline boost::asio::any_io_executor home_executor(const DataState& s) {
  return s.service->main_client.transport()->executor();
}
inline boost::asio::any_io_executor home_executor(const WalletState& s) {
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
std::expected<std::optional<std::string>, py::Error> extract_joined(PyObject* obj);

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

// ---- rows ---------------------------------------------------------------------

template <class Maker, class... Params>
constexpr auto row(const char* name, const auto& route, Maker maker, Params... params) {
  return route_method<DataCalls>(name, route, maker, params...);
}

inline constexpr auto kMarket = flat("market", &extract_joined);
inline constexpr auto kEventId = flat("event_id", &extract_joined);
inline constexpr auto kLimit = optional("limit", py::extract_u32);
inline constexpr auto kOffset = optional("offset", py::extract_u32);
inline constexpr auto kTitle = optional("title", py::extract_string);
inline constexpr auto kTakerOnly = optional("taker_only", py::extract_bool);
inline constexpr auto kFilterAmount = optional("filter_amount", py::extract_f64);
inline constexpr auto kSide =
    optional("side", py::extract_string).inside(&parse_side_arg<data::Side>);
inline constexpr auto kFilterType =
    optional("filter_type", py::extract_string).inside(&parse_filter_type_arg<data::FilterType>);
inline constexpr auto kSortDirection = optional("sort_direction", py::extract_string)
                                           .inside(&parse_sort_direction_arg<data::SortDirection>);
inline constexpr auto kTimePeriod = optional("time_period", py::extract_string)
                                        .inside(&parse_time_period_arg<data::LeaderboardTimePeriod>);

// ---- classes --------------------------------------------------------------------
// Defined in the file of their rows; data.cpp registers them all.

extern py::Class<WalletState> kDataApiUser;
extern py::Class<WalletState> kDataApiUserSync;
extern py::Class<DataState> kDataApiTrades;
extern py::Class<DataState> kDataApiTradesSync;
extern py::Class<DataState> kDataApiHolders;
extern py::Class<DataState> kDataApiHoldersSync;
extern py::Class<DataState> kDataApiOpenInterest;
extern py::Class<DataState> kDataApiOpenInterestSync;
extern py::Class<DataState> kDataApiLiveVolume;
extern py::Class<DataState> kDataApiLiveVolumeSync;
extern py::Class<DataState> kDataApiLeaderboard;
extern py::Class<DataState> kDataApiLeaderboardSync;
extern py::Class<DataState> kDataApiBuilders;
extern py::Class<DataState> kDataApiBuildersSync;
extern py::Class<DataState> kDataApiHealth;
extern py::Class<DataState> kDataApiHealthSync;

}  // namespace veltrane::bindings::data_classes
