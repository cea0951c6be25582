// What a failed request ran out of: the one place that turns what the
// system refused (a descriptor, memory, a thread) into its error's cause.
//
// The cause is what was refused, seen where it was refused: the socket a
// transfer asked for, the descriptors asked for just before libcurl starts
// a name lookup, an answer's storage, libcurl's own allocations. Never a
// count taken after the failure: another thread may have changed it by
// then, and libcurl names other failures alike (a lookup thread that could
// not start and a name that does not exist are both "could not resolve").
#pragma once

#include <curl/curl.h>

#include <string>

#include "core/error.hpp"

namespace veltrane::core {

// A local resource that ran out: descriptors (EMFILE, ENFILE), buffers
// (ENOBUFS), memory (ENOMEM), or a thread the system refused (EAGAIN).
bool is_resource_errno(int err) noexcept;
// No descriptor was left: the call goes again once room is made (room.hpp).
bool is_descriptor_errno(int err) noexcept;

HttpError request_error(HttpError::Kind kind, const std::string& url, int code, std::string detail);
// The error of a request that memory ran out for (MemoryError); with no
// memory left even for its text, told without the URL.
HttpError no_memory_error(HttpError::Kind kind, const std::string& url, int code) noexcept;
// Names what ran out in `error` ("Too many open files"), keeping its kind.
void set_cause(HttpError& error, int err);

// Asks the system, as libcurl is about to start a name lookup, for what the
// lookup takes in descriptors: a pair that wakes the transfer when its
// thread is done, and one the lookup itself reads through (the hosts file,
// a query's socket). Given back at once. 0, or the errno of the refusal.
int lookup_descriptors_refused() noexcept;

// The errno that failed an attempt, or 0 when the network (or the server)
// did: `seen` is what a callback saw refused; else a lookup thread that
// could not start, which is memory when libcurl's allocations failed
// meanwhile (`allocations_failed`) and otherwise the thread the system
// refused (EAGAIN); else memory when libcurl's allocations failed (libcurl
// says "out of memory" of a size limit too, and that it could not resolve
// a host it had no memory to look up).
int failure_errno(int seen, CURLcode rc, const char* errbuf, bool allocations_failed) noexcept;

}  // namespace veltrane::core
