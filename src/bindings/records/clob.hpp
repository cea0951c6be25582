// The order-book record classes, made from the records' descriptions
// (clob/records/records.hpp). Each instance holds the JSON object that the
// order-book writers produce; prices, sizes, spreads, midpoints and tick
// sizes are texts, a market's minimum sizes and token prices are floats.
//
// `OrderLevel`, `PriceHistoryPoint` and `ClobMarketToken` describe objects
// that only occur nested inside another record (they reach Python as dicts);
// they are registered like the others, and no method returns them.
#pragma once

#include "bindings/record.hpp"
#include "clob/records/records.hpp"
