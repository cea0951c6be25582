// Room in the descriptor table for calls that found none.
//
// A transfer refused a descriptor (its socket, its name lookup's) goes
// once more after room has been made, whoever made it: when a burst of
// calls meets a full table together, every one of them goes again, not
// only the one whose request closed the idle connections.
// - `room_mark()` is taken as an attempt begins, and every descriptor the
//   module frees (a connection or a multi handle closed) moves it on
//   (`room_freed`).
// - A transfer refused a descriptor asks for room: the process's idle
//   connections and idle multi handles are closed, on the one thread that
//   closes idle connections (connection_shelf.hpp), after every close
//   already queued there (the connections of clients just dropped). The
//   answer is the mark after that: the transfer goes again when it is past
//   the mark its attempt began with, something having been freed since;
//   else its failure stands.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>

#include <boost/asio/io_context.hpp>

namespace veltrane::core {

std::uint64_t room_mark() noexcept;
void room_freed() noexcept;

// The answer when the room thread could not answer in time: every waiting
// transfer goes again all the same.
inline constexpr std::uint64_t kRoomUntold = std::numeric_limits<std::uint64_t>::max();

// From an exchange thread: asks for room; `then(mark)` runs on `back`'s
// thread once it is made. False when the request cannot be queued (no
// memory): `then` is left as it was and never called, for the caller to
// act on at once (it may hold the very lock `then` takes).
using RoomAnswer = std::move_only_function<void(std::uint64_t)>;
[[nodiscard]] bool request_room(boost::asio::io_context::executor_type back, RoomAnswer& then) noexcept;

// On a caller's thread (outside the caller gate): asks for room and waits
// for it, bounded (a room thread held still by a fork must not hold the
// call): the mark after it, or kRoomUntold.
std::uint64_t wait_for_room() noexcept;

}  // namespace veltrane::core
