// Room in the descriptor table for calls that found none: the policy that
// asks for it and answers, above room's counter (room_mark.hpp).
//
// A transfer refused a descriptor (its socket, its name lookup's, its
// handle's own: the wake-up pair, the epoll set) goes once more after room
// has been made, whoever made it: when a burst of calls meets a full table
// together, every one of them goes again, not only the one whose request
// closed the idle connections.
// - A transfer refused a descriptor asks for room: the process's idle
//   connections and idle multi handles are closed, on the one thread that
//   closes idle connections (connection_shelf.hpp), at once: in the first
//   task that runs there, should that thread have thousands of connections
//   of dropped clients queued to close first. The answer is the mark after
//   that (room_mark.hpp): the transfer goes again when the mark is past the
//   one its attempt began with, something having been freed since; else
//   its failure stands. A call's time-out covers its wait for room: one
//   still waiting when it runs out fails with what its attempt met.
#pragma once

#include <cstdint>
#include <functional>

#include <boost/asio/io_context.hpp>

namespace veltrane::core {

// Asks for room, from any thread: a handle is driven on its exchange
// thread, or by a caller's thread that hands a transfer to it itself
// (exchange_multi.hpp). `then(mark)` runs on `back`'s thread once room is
// made, or on the room thread when no memory is left to go back. False
// when the request cannot be queued (no memory): `then` is left as it was
// and never called, for the caller to act on at once (it may hold the very
// lock `then` takes).
using RoomAnswer = std::move_only_function<void(std::uint64_t)>;
[[nodiscard]] bool request_room(boost::asio::io_context::executor_type back, RoomAnswer& then) noexcept;

}  // namespace veltrane::core
