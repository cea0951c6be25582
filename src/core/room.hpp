// Room in the descriptor table for calls that found none.
//
// A transfer refused a descriptor (its socket, its name lookup's, its
// handle's wake-up pair) goes once more after room has been made, whoever
// made it: when a burst of calls meets a full table together, every one of
// them goes again, not only the one whose request closed the idle
// connections.
// - `room_mark()` is taken as an attempt begins, and moves on whenever the
//   module sees descriptors come back (`room_freed`): a connection or a
//   multi handle it closes, a socket libcurl closed without its close
//   callback (seen when the number is named again or found to name
//   another socket), a name lookup of its own that is over, a caller
//   context's reactor closed. Descriptors the program itself frees, or
//   libcurl frees unseen (its own name lookups, for a proxy), do not move
//   it.
// - A transfer refused a descriptor asks for room: the process's idle
//   connections and idle multi handles are closed, on the one thread that
//   closes idle connections (connection_shelf.hpp), at once: in the first
//   task that runs there, should that thread have thousands of connections
//   of dropped clients queued to close first. The answer is the mark after
//   that: the transfer goes again when the mark is past the one its
//   attempt began with, something having been freed since; else its
//   failure stands. A call's time-out covers its wait for room: one still
//   waiting when it runs out fails with what its attempt met.
#pragma once

#include <cstdint>
#include <functional>

#include <boost/asio/io_context.hpp>

namespace veltrane::core {

std::uint64_t room_mark() noexcept;
void room_freed() noexcept;

// From an exchange thread: asks for room; `then(mark)` runs on `back`'s
// thread once it is made. False when the request cannot
// be queued (no memory): `then` is left as it was and never called, for
// the caller to act on at once (it may hold the very lock `then` takes).
using RoomAnswer = std::move_only_function<void(std::uint64_t)>;
[[nodiscard]] bool request_room(boost::asio::io_context::executor_type back, RoomAnswer& then) noexcept;

// On the room thread, from each task that closes connections there: when
// room is asked for, makes it now and answers, rather than after every
// close queued before the request.
void answer_room_early() noexcept;

}  // namespace veltrane::core
