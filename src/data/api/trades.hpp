// The trades feed of every wallet or of one ("/trades", 200 per 10 s), and
// the send of a trades request built with data/query.hpp.
#pragma once

#include <vector>

#include "core/request.hpp"
#include "data/api/args.hpp"
#include "data/records/trade.hpp"
#include "data/send.hpp"

namespace veltrane::data {

namespace routes {

// The same route as kUserTrades (api/users.hpp), the wallet optional.
inline constexpr auto kTrades = route<std::vector<Trade>>(
    Method::Get, "/trades", query<OptText>("user"), query<JoinedList>("market"),
    query<JoinedList>("eventId"), query_as<OptSide, &side_name>("side"),
    query<OptBool>("takerOnly"), query_as<OptFilterType, &filter_type_text>("filterType"),
    query<OptF64>("filterAmount"), query<OptU32>("limit"), query<OptU32>("offset"));

}  // namespace routes

// A built trades request sent through the pipeline: the trades in answer
// order, or the DataError (as data_send).
DataResult<std::vector<Trade>> data_send_trades(core::Request request);

}  // namespace veltrane::data
