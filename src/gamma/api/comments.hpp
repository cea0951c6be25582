// The catalogue's comment routes, one row each (core/route.hpp), run by the
// generic senders of gamma/send.hpp. All three answer with a list of
// comments (a single id included) and meet the "/comments" quota.
#pragma once

#include <optional>
#include <vector>

#include "gamma/api/args.hpp"
#include "gamma/records/comment.hpp"

namespace veltrane::gamma::routes {

// The parent kind goes out by its service name: "Event", "Series" or
// "PerpsAsset". Callers name one of those three; Unknown only ever comes
// from reading an answer.
inline constexpr auto kComments = route<std::vector<Comment>>(
    Method::Get, "/comments", query<OptU32>("limit"), query<OptU32>("offset"),
    query<OptText>("order"), query<OptBool>("ascending"),
    query_as<std::optional<ParentEntityType>, parent_entity_type_name>("parent_entity_type"),
    query<OptI64>("parent_entity_id"), query<OptBool>("get_positions"),
    query<OptBool>("holders_only"));
inline constexpr auto kComment =
    route<std::vector<Comment>>(Method::Get, "/comments/{}", segment("id"));
inline constexpr auto kCommentsByUser = route<std::vector<Comment>>(
    Method::Get, "/comments/user_address/{}", segment("address"));

}  // namespace veltrane::gamma::routes
