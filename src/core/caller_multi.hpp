// The multi handles that blocking calls drive on their callers' threads.
//
// A blocking call's thread waits anyway: it drives its own transfer, on a
// kept connection its client lends it (connection_shelf.hpp), in a multi
// handle it borrows from the process for that call. It sleeps in libcurl's
// poll for the answer, no longer than libcurl's timers and the call's own
// time-out allow (the call ends then, whatever libcurl's timers hold), nor
// more than a few seconds without a step; while the module makes its new
// connection (connect.hpp), on that connect's sockets beside libcurl's, no
// longer than the next address's turn; and, when the module looks its host
// name up itself (lookup.hpp), on that lookup, which runs on a thread of
// its own, up to the call's time-out; no exchange thread is woken. The handles are the
// process's, not a client's: they hold no connection, only libcurl's
// wake-up pair each. A few wait idle between calls (the others close), and
// only a few are in use at once: a call beyond them, or one refused a
// descriptor, goes by its exchange thread's handle instead, so that a call
// in flight costs its connection's descriptor and no more, however many
// threads call at once.
//
// Each step into libcurl, the wait for the answer included, passes the
// caller gate (threads.hpp): across a fork no step is half done, and once
// the process exits the transfer stops at its next step, for good. The
// wait on a lookup, which does not go into libcurl, waits outside it. A
// forked child never uses its parent's handles.
#pragma once

#include <memory>

#include "core/transfer.hpp"

namespace veltrane::core {

// Runs `t` to its end on this thread, which must be a caller's (inside a
// CallerScope): the outcome is posted to its executor like any other.
// Such a call cannot be cancelled. False when no multi handle can be had
// for it (as many in use as allowed, or none can be made), with nothing
// done, or when a descriptor was refused it, its handle closed and its
// attempt set back to blank: the call then goes by its exchange thread's
// handle, which exists already (and waits for room there).
bool run_on_caller(const std::shared_ptr<Transfer>& t);

// Closes the handles that wait idle (to make room, room.hpp).
void close_idle_caller_multis() noexcept;

}  // namespace veltrane::core
