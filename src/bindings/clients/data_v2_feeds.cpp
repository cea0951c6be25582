// The second-generation paged feeds: trades, holders and price history,
// each as one page and as a page walk (data_v2_rows.hpp tells how the
// methods are spread over files).
#include "bindings/clients/data_v2_rows.hpp"
#include "data/v2/api/feeds.hpp"
#include "data/v2/api/markets.hpp"

namespace veltrane::bindings::data_v2_classes {
namespace {

// ---- plans ----------------------------------------------------------------------------

Plan<routes::kTrades> plan_trades(OptText user, OptList conditions, OptList event_ids,
                                  OptText side, OptBool taker_only, OptText filter_type,
                                  OptF64 filter_amount, OptI64 start, OptI64 end, OptU32 limit,
                                  OptText cursor) {
  // `filter_type` is the one text matched through `V2_TRY` here. `side` goes through `trade_side`,
  // whose result is put straight into the arguments.
  V2_TRY(ft, choose<data::FilterType>(filter_type, "filter_type", v2::kFilterTypeTexts));
  // Each list becomes one value: conditions ["a", "b"] are sent as "a,b", and a list left out
  // stays absent. `start` and `end` have the same type, so swapping them would still compile.
  return ArgsOf<routes::kTrades>{std::move(user), joined(std::move(conditions)),
                                 joined(std::move(event_ids)), trade_side(side), taker_only, *ft,
                                 filter_amount, start, end, limit, std::move(cursor)};
}

// With no choice argument there is nothing for this plan to refuse, but it still returns a `Plan`,
// the shape `paged_rows` is given for the other routes.
Plan<routes::kHolders> plan_holders(std::vector<std::string> conditions, OptF64 min_balance,
                                    OptBool include_pnl, OptU32 limit, OptText cursor) {
  // `conditions` is required and so never absent, which lets it go to `join_csv` directly instead
  // of through `joined`. The number of entries isn't counted here.
  return ArgsOf<routes::kHolders>{v2::join_csv(std::move(conditions)), min_balance, include_pnl,
                                  limit, std::move(cursor)};
}

Plan<routes::kPricesHistory> plan_prices_history(Text token_id, OptI64 start, OptI64 end,
                                                 OptText interval, OptU32 bucket_seconds,
                                                 OptI64 as_of, OptU32 limit, OptText cursor) {
  // Just the word is matched. `interval`, `start`, `end`, `bucket_seconds` and `as_of` aren't
  // compared with each other, so any mix of them goes into the request.
  V2_TRY(i, choose<v2::PricesInterval>(interval, "interval", v2::kPricesIntervalTexts));
  return ArgsOf<routes::kPricesHistory>{std::move(token_id), start, end, *i, bucket_seconds,
                                        as_of, limit, std::move(cursor)};
}

// ---- rows ----------------------------------------------------------------------------

constexpr auto kTradesRows = paged_rows<routes::kTrades>(
    "trades", "iter_trades", &plan_trades, &page_of<v2::Trade>,
    "`GET /v2/trades`: the trade feed, newest first.",
    "Walks every page of `trades`, re-sending these filters on each one.", kOptUser, kConditions,
    kEventIds, kSide, optional("taker_only", py::extract_bool), kFilterType, kFilterAmount, kStart,
    kEnd, kLimit, kCursor);
// `min_balance` is read as a floating-point number, where the first-generation holders row reads
// an unsigned integer.
constexpr auto kHoldersRows = paged_rows<routes::kHolders>(
    "holders", "iter_holders", &plan_holders, &page_of<v2::MetaHolder>,
    "`GET /v2/holders`: top holders per outcome token, for these markets (at most 20).",
    "Walks every page of `holders`, re-sending these filters on each one.",
    required("conditions", py::extract_string_list), optional("min_balance", py::extract_f64),
    optional("include_pnl", py::extract_bool), kLimit, kCursor);
// A `cursor` given to `iter_prices_history` is part of the request the walk starts from, so the
// walk begins at that page.
constexpr auto kPricesHistoryRows = paged_rows<routes::kPricesHistory>(
    "prices_history", "iter_prices_history", &plan_prices_history, &page_of<v2::PricePoint>,
    "`GET /v2/prices-history`: an outcome token's price series.",
    "Walks every page of `prices_history`, re-sending these filters on each one.",
    required("token_id", py::extract_string), kStart, kEnd, kInterval,
    optional("bucket_seconds", py::extract_u32), optional("as_of", py::extract_i64), kLimit,
    kCursor);

// Named rows, as the tables take them by reference.
constexpr auto kTradesRow = kTradesRows.first;
constexpr auto kIterTradesRow = kTradesRows.second;
constexpr auto kHoldersRow = kHoldersRows.first;
constexpr auto kIterHoldersRow = kHoldersRows.second;
constexpr auto kPricesHistoryRow = kPricesHistoryRows.first;
constexpr auto kIterPricesHistoryRow = kPricesHistoryRows.second;

#undef V2_TRY

}  // namespace

// `gather_tables` copies these entries between the position and the board methods and adds the
// closing empty entry itself, after the last group. An empty entry in this part would end the
// table early and hide the board methods from Python.
V2Methods feed_methods() {
  // The order here is the order in which Python lists the methods, each page method followed by
  // its walk.
  return V2Rows<kTradesRow, kIterTradesRow, kHoldersRow, kIterHoldersRow, kPricesHistoryRow,
                kIterPricesHistoryRow>::methods();
}

}  // namespace veltrane::bindings::data_v2_classes
