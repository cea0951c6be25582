// The first-generation trading-data record classes, made from the records'
// descriptions (data/records/*.hpp). Each instance holds the JSON object
// that the trading-data writers produce: positions, trades, activity and
// the trader leaderboard keep the service's camelCase keys; the builder
// rows and the holders are written in snake_case.
//
// `Holder` and `MarketVolume` describe objects that only occur nested inside
// another record (they reach Python as dicts), and `HealthResponse` is never
// made: the health check answers with the time it took. All three are
// registered like the others, and no method returns them.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "bindings/record.hpp"
#include "data/records/activity.hpp"
#include "data/records/builder.hpp"
#include "data/records/holder.hpp"
#include "data/records/leaderboard.hpp"
#include "data/records/live_volume.hpp"
#include "data/records/open_interest.hpp"
#include "data/records/position.hpp"
#include "data/records/trade.hpp"
#include "data/records/value.hpp"

namespace veltrane::bindings {

// The trading-data health answer. Nothing reads or writes it (the health
// check only times the request); it is described for its Python class alone.
struct HealthResponse {
  std::string data;

  static constexpr std::string_view json_name = "HealthResponse";
  static constexpr auto json_fields() {
    return std::array{json::field<&HealthResponse::data>("data")};
  }
};

}  // namespace veltrane::bindings
