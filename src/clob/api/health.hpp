// The order-book health calls: the server's clock ("/time", a bare JSON
// integer; a route row run by the generic senders of clob/send.hpp) and ping
// (a timed GET of the base URL itself, no route).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "clob/error.hpp"
#include "clob/records/records.hpp"
#include "clob/send.hpp"
#include "core/route.hpp"
#include "json/error.hpp"

namespace veltrane::clob {

// The "/time" answer: one signed 64-bit JSON integer, whitespace around it.
std::expected<ServerTimeResponse, json::Error> read_server_time_response(std::string_view body);

namespace routes {

// The record holds the bare integer as {"time": n}.
inline constexpr auto kServerTime = core::route<ServerTimeResponse>(core::Method::Get, "/time")
                                        .read_with(&read_server_time_response);

}  // namespace routes

// The elapsed time from request to answer head; the Python layer shows it as
// float seconds (count() / 1e9). Takes no permit and meets no quota.
boost::asio::awaitable<std::expected<std::chrono::nanoseconds, ClobError>> clob_ping(ClobApi api);

}  // namespace veltrane::clob
