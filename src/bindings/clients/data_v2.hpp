// The second-generation trading-data client classes `DataV2` (awaitable) and
// `DataV2Sync` (blocking), as the roots' `v2()` accessors make them.
#pragma once

#include "bindings/py/error.hpp"
#include "core/client.hpp"

namespace veltrane::bindings {

// A new `DataV2` / `DataV2Sync` holding a copy of `client`: its own base URL
// and retry values, the pool, quotas and concurrency permits shared with
// every other holder. Needs the lock.
py::Result new_data_v2(const core::HttpClient& client);
py::Result new_data_v2_sync(const core::HttpClient& client);

}  // namespace veltrane::bindings
