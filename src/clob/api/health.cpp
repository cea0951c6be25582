#include "clob/api/health.hpp"

#include <utility>

#include "clob/send.hpp"
#include "json/reader.hpp"

namespace veltrane::clob {

ClobHealthApi clob_health_api(const ClobClientValue& value) {
  return ClobHealthApi{value.client, value.chain_id};
}

ClobRequest build_clob_server_time_request(const ClobHealthApi& api) {
  return new_clob_request(api.client, api.chain_id, "/time");
}

std::expected<ServerTimeResponse, json::Error> read_server_time_response(std::string_view body) {
  auto time = json::from_text<std::int64_t>(body);
  if (!time) return std::unexpected(std::move(time.error()));
  return ServerTimeResponse{*time};
}

boost::asio::awaitable<std::expected<ServerTimeResponse, ClobError>> clob_send_server_time(
    ClobRequest request) {
  return clob_send_decoded<ServerTimeResponse>(std::move(request), &read_server_time_response);
}

boost::asio::awaitable<std::expected<std::chrono::nanoseconds, ClobError>> clob_ping(
    ClobHealthApi api) {
  return clob_ping_client(std::move(api.client));
}

}  // namespace veltrane::clob
