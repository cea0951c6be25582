/*
 * Reads the bare integer of the server-time answer into a record and starts the timed ping, which
 * needs only the client from the ClobApi.
 */
#include "clob/api/health.hpp"

#include <utility>

#include "json/reader.hpp"

namespace veltrane::clob {

std::expected<ServerTimeResponse, json::Error> read_server_time_response(std::string_view body) {
  auto time = json::from_text<std::int64_t>(body);
  if (!time) return std::unexpected(std::move(time.error()));
  return ServerTimeResponse{*time};
}

boost::asio::awaitable<std::expected<std::chrono::nanoseconds, ClobError>> clob_ping(ClobApi api) {
  return clob_ping_client(std::move(api.client));
}

}  // namespace veltrane::clob
