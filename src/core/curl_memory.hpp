// libcurl's allocations, counted when they fail.
//
// libcurl answers CURLE_OUT_OF_MEMORY both when an allocation fails and
// when one of its buffers passes a size limit (a header line of 100 KB, a
// request of about 1 MB). Only the first is memory that ran out; the
// second is the server's answer or the caller's argument, a network error
// like any other. libcurl is given an allocator that counts its failures,
// and a transfer that ends with CURLE_OUT_OF_MEMORY is memory only when the
// count moved while it ran.
#pragma once

#include <cstdint>

namespace veltrane::core {

// curl_global_init with the counting allocator; once per process (the
// first user of libcurl in the process chooses its allocator).
void init_curl_with_counted_memory() noexcept;

// The failed allocations of libcurl so far, in this process.
std::uint64_t curl_allocation_failures() noexcept;

// Counts one more: for an allocator that a process (a native test) gave
// libcurl before the module could give its own.
void count_curl_allocation_failure() noexcept;

}  // namespace veltrane::core
