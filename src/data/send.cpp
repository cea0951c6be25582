/*
 * Gives fixed, non-template entry points to the generic senders of send.hpp, one for JSON values
 * and one for each record list named here; each call ends in detail::send_built.
 */
#include "data/send.hpp"

#include <utility>

#include "data/api/builders.hpp"
#include "data/api/leaderboard.hpp"
#include "data/api/trades.hpp"

namespace veltrane::data {

DataResult<json::Value> data_send_value_built(
    std::expected<core::Request, core::CoreError> request, core::ValueReader read) {
  // A refusal travels inside the expected: send_built turns it into a DataError and sends nothing.
  return detail::send_built(std::move(request), read);
}

DataResult<std::vector<Trade>> data_send_trades(core::Request request) {
  return data_send_request<std::vector<Trade>>(std::move(request));
}

DataResult<std::vector<TraderRanking>> data_send_trader_rankings(core::Request request) {
  return data_send_request<std::vector<TraderRanking>>(std::move(request));
}

DataResult<std::vector<BuilderVolume>> data_send_builder_volumes(core::Request request) {
  return data_send_request<std::vector<BuilderVolume>>(std::move(request));
}

}  // namespace veltrane::data
