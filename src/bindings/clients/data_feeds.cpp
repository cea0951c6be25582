// The trading-data feeds: `DataApiTrades`, `DataApiHolders`,
// `DataApiOpenInterest`, `DataApiLiveVolume` and their blocking twins
// (data.hpp tells how the trading-data classes are spread over files).
#include "bindings/clients/data.hpp"
#include "data/api/holders.hpp"
#include "data/api/live_volume.hpp"
#include "data/api/open_interest.hpp"
#include "data/api/trades.hpp"

namespace veltrane::bindings::data_classes {
namespace {

// Trades of every wallet, or of one named as a filter.
constexpr auto kTradesList =
    row("list", data::routes::kTrades, array_record_list<data::Trade>,
        optional("user", py::extract_string), kMarket, kEventId, kSide, kTakerOnly, kFilterType,
        kFilterAmount, kLimit, kOffset);

// Holders: the markets are required, and an empty list sends no filter.
constexpr auto kHoldersList =
    row("list", data::routes::kHolders, array_record_list<data::MarketHolders>,
        required("markets", &extract_joined), kLimit, optional("min_balance", py::extract_u32));

// `market` goes through `extract_joined`: ["a", "b"] becomes the single value "a,b", while an
// empty list, like one left out, sends no filter.
constexpr auto kOpenInterestGet =
    row("get", data::routes::kOpenInterest, array_record_list<data::OpenInterest>, kMarket);

// This `event_id` is one required unsigned number. The shared `kEventId` has the same Python name
// but takes an optional list of texts, so the two can't be swapped.
constexpr auto kLiveVolumeGet = row("get", data::routes::kLiveVolume,
                                    array_record_list<data::LiveVolume>,
                                    required("event_id", &py::extract_u64));

using TradeRows = Rows<kTradesList>;
using HolderRows = Rows<kHoldersList>;
using OpenInterestRows = Rows<kOpenInterestGet>;
using LiveVolumeRows = Rows<kLiveVolumeGet>;

}  // namespace

// The state is the shared client alone, with no wallet in it: a wallet comes in as the `user`
// argument of each `list` call. `DataApiUser` instead keeps its address in the object.
constinit py::Class<DataState> kDataApiTrades{.name = "DataApiTrades",
                                              .methods = TradeRows::async_table<kDataApiTrades>};
constinit py::Class<DataState> kDataApiTradesSync{
    .name = "DataApiTradesSync", .methods = TradeRows::blocking_table<kDataApiTradesSync>};
// `HolderRows` has one row, so the class offers just `list`.
constinit py::Class<DataState> kDataApiHolders{
    .name = "DataApiHolders", .methods = HolderRows::async_table<kDataApiHolders>};
constinit py::Class<DataState> kDataApiHoldersSync{
    .name = "DataApiHoldersSync", .methods = HolderRows::blocking_table<kDataApiHoldersSync>};
// The table is instantiated on the class object it belongs to, which is why each twin names itself
// in its own initialiser. Copying a definition means changing the name in both places.
constinit py::Class<DataState> kDataApiOpenInterest{
    .name = "DataApiOpenInterest", .methods = OpenInterestRows::async_table<kDataApiOpenInterest>};
constinit py::Class<DataState> kDataApiOpenInterestSync{
    .name = "DataApiOpenInterestSync",
    .methods = OpenInterestRows::blocking_table<kDataApiOpenInterestSync>};
// The row is called `get`, as is the open interest one; they don't clash because each sits in the
// table of its own class.
constinit py::Class<DataState> kDataApiLiveVolume{
    .name = "DataApiLiveVolume", .methods = LiveVolumeRows::async_table<kDataApiLiveVolume>};
constinit py::Class<DataState> kDataApiLiveVolumeSync{
    .name = "DataApiLiveVolumeSync",
    .methods = LiveVolumeRows::blocking_table<kDataApiLiveVolumeSync>};

}  // namespace veltrane::bindings::data_classes
