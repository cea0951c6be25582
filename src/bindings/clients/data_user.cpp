// The wallet's sub-API: `DataApiUser` and its blocking twin, made by
// `user(address)` (data.hpp tells how the trading-data classes are spread
// over files). Its methods run in a variant of the generic frames that
// matches their enumeration texts at the call.
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bindings/clients/data.hpp"
#include "data/api/users.hpp"

namespace veltrane::bindings::data_classes {
namespace {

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

template <const auto& Route, class Maker, class... Params>
constexpr auto wallet_row(const char* name, Maker maker, Params... params) {
  // A wallet's enumeration texts are refused at the call.
  return route_method<WalletCalls>(name, wallet_route<Route>(), maker, params...)
      .checked_at_call();
}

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

using UserRows =
    Rows<kListPositions, kPositionsValue, kClosedPositions, kUserTrades, kActivity, kTraded>;

}  // namespace

constinit py::Class<WalletState> kDataApiUser{.name = "DataApiUser",
                                              .methods = UserRows::async_table<kDataApiUser>};
constinit py::Class<WalletState> kDataApiUserSync{
    .name = "DataApiUserSync", .methods = UserRows::blocking_table<kDataApiUserSync>};

}  // namespace veltrane::bindings::data_classes
