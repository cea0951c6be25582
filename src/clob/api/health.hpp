// The order-book health calls: the server's clock ("/time", a bare JSON
// integer) and ping (a timed GET of the base URL itself).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "clob/client.hpp"
#include "clob/error.hpp"
#include "clob/records/records.hpp"
#include "clob/request.hpp"
#include "json/error.hpp"

namespace veltrane::clob {

// What the ClobHealth methods are called on.
struct ClobHealthApi {
  core::HttpClient client;
  std::uint64_t chain_id = kClobChainId;
};
ClobHealthApi clob_health_api(const ClobClientValue& value);

// GET "/time".
ClobRequest build_clob_server_time_request(const ClobHealthApi& api);

// The "/time" answer: one signed 64-bit JSON integer, whitespace around it.
std::expected<ServerTimeResponse, json::Error> read_server_time_response(std::string_view body);

boost::asio::awaitable<std::expected<ServerTimeResponse, ClobError>> clob_send_server_time(
    ClobRequest request);

// The elapsed time from request to answer head; the Python layer shows it as
// float seconds (count() / 1e9). Takes no permit and meets no quota.
boost::asio::awaitable<std::expected<std::chrono::nanoseconds, ClobError>> clob_ping(
    ClobHealthApi api);

}  // namespace veltrane::clob
