// Room's counter: a mark that moves on whenever descriptors come back.
//
// `room_mark()` is taken as an attempt begins, and moves on whenever the
// module sees descriptors come back (`room_freed`): a connection or a
// multi handle it closes, a socket libcurl closed without its close
// callback (seen when the number is named again or found to name another
// socket), a name lookup of its own that is over, a caller context's
// reactor closed. Descriptors the program itself frees, or libcurl frees
// unseen (its own name lookups, for a proxy), do not move it. A transfer
// refused a descriptor goes again only when the mark has moved past the
// one its attempt began with (room.hpp asks for room and answers).
//
// Plain counting, at the bottom of the core: it includes nothing of it.
#pragma once

#include <cstdint>

namespace veltrane::core {

std::uint64_t room_mark() noexcept;
void room_freed() noexcept;

}  // namespace veltrane::core
