// The catalogue's event routes, one row each (core/route.hpp), run by the
// generic senders of gamma/send.hpp. All six meet the "/events" quota.
#pragma once

#include <vector>

#include "gamma/api/args.hpp"
#include "gamma/records/event.hpp"
#include "gamma/records/misc.hpp"
#include "gamma/records/tag.hpp"

namespace veltrane::gamma::routes {

// The id fills the one placeholder and each flag adds a pair only when given: id "12" with both
// absent asks for /events/12.
inline constexpr auto kEvent =
    route<Event>(Method::Get, "/events/{}", segment("id"), query<OptBool>("include_chat"),
                 query<OptBool>("include_template"));
inline constexpr auto kEventBySlug =
    route<Event>(Method::Get, "/events/slug/{}", segment("slug"), query<OptBool>("include_chat"),
                 query<OptBool>("include_template"));
// The id and slug lists repeat their key: ids 1 and 2 go out as id=1 and id=2, while an empty list
// sends nothing, just like an absent one. Neighbouring arguments often share a type, such as the
// four liquidity and volume bounds, so two values given in the wrong order still compile.
inline constexpr auto kEvents = route<std::vector<Event>>(
    Method::Get, "/events", query<OptU32>("limit"), query<OptU32>("offset"),
    query<OptText>("order"), query<OptBool>("ascending"), query<OptI64s>("id"),
    query<OptTexts>("slug"), query<OptI64>("tag_id"), query<OptText>("tag_slug"),
    query<OptBool>("active"), query<OptBool>("archived"), query<OptBool>("featured"),
    query<OptBool>("closed"), query<OptF64>("liquidity_min"), query<OptF64>("liquidity_max"),
    query<OptF64>("volume_min"), query<OptF64>("volume_max"));
inline constexpr auto kEventTags =
    route<std::vector<Tag>>(Method::Get, "/events/{}/tags", segment("id"));
inline constexpr auto kEventTweetCount =
    route<CountResponse>(Method::Get, "/events/{}/tweet-count", segment("id"));
// Metered by its first segment, so it draws on the "/events" quota, not the "/comments" one.
inline constexpr auto kEventCommentCount =
    route<CountResponse>(Method::Get, "/events/{}/comments/count", segment("id"));

}  // namespace veltrane::gamma::routes
