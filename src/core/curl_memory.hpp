// libcurl's allocations, counted when they fail.
//
// A failed allocation inside libcurl does not always end its transfer: some
// of its steps go on without what they could not make (libcurl 7.88 sends a
// request without its query string when it had no memory to copy it out of
// the URL). So whatever libcurl answers for a transfer during which one of
// its allocations failed is not to be trusted: the transfer fails as memory
// that ran out. libcurl is given an allocator that counts its failures on
// each thread; a transfer is driven by one thread at a time, and the count
// read around each call into libcurl on that thread tells whether one
// failed in it (curl_multi.hpp says which transfers that taints).
//
// The same count tells the two meanings of CURLE_OUT_OF_MEMORY apart: an
// allocation that failed, or one of libcurl's buffers that passed a size
// limit (a header line of 100 KB, a request of about 1 MB). Only the first
// is memory that ran out; the second is the server's answer or the
// caller's argument, a network error like any other.
#pragma once

#include <cstdint>

namespace veltrane::core {

// curl_global_init with the counting allocator; once per process (the
// first user of libcurl in the process chooses its allocator).
void init_curl_with_counted_memory() noexcept;

// The failed allocations of libcurl so far on this thread. Every entry
// point of the allocator counts (malloc, calloc, realloc, strdup).
std::uint64_t curl_allocation_failures() noexcept;

// Counts one more on this thread: for an allocator that a process (a
// native test) gave libcurl before the module could give its own.
void count_curl_allocation_failure() noexcept;

}  // namespace veltrane::core
