// The catalogue's public profile, one row (core/route.hpp), run by the
// generic senders of gamma/send.hpp. No route quota covers it.
#pragma once

#include <string>

#include "gamma/api/args.hpp"
#include "gamma/records/profile.hpp"

namespace veltrane::gamma::routes {

// The wallet address is a query value, not a path segment: it is sent
// unchanged and form-encoded with the query.
inline constexpr auto kPublicProfile =
    route<UserResponse>(Method::Get, "/public-profile", query<std::string>("address"));

}  // namespace veltrane::gamma::routes
