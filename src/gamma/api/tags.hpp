// The catalogue's tag routes, one row each (core/route.hpp), run by the
// generic senders of gamma/send.hpp. All five meet the "/tags" quota.
#pragma once

#include <vector>

#include "gamma/api/args.hpp"
#include "gamma/records/search.hpp"
#include "gamma/records/tag.hpp"

namespace veltrane::gamma::routes {

inline constexpr auto kTags = route<std::vector<Tag>>(
    Method::Get, "/tags", query<OptU32>("limit"), query<OptU32>("offset"), query<OptText>("order"),
    query<OptBool>("ascending"), query<OptBool>("include_template"),
    query<OptBool>("is_carousel"));
inline constexpr auto kTag = route<Tag>(Method::Get, "/tags/{}", segment("id"));
inline constexpr auto kTagBySlug = route<Tag>(Method::Get, "/tags/slug/{}", segment("slug"));
// `status` is free text, sent unchanged.
inline constexpr auto kRelatedTags =
    route<std::vector<RelatedTag>>(Method::Get, "/tags/{}/related-tags", segment("id"),
                                   query<OptBool>("omit_empty"), query<OptText>("status"));
inline constexpr auto kRelatedTagsBySlug =
    route<std::vector<RelatedTag>>(Method::Get, "/tags/slug/{}/related-tags", segment("slug"),
                                   query<OptBool>("omit_empty"), query<OptText>("status"));

}  // namespace veltrane::gamma::routes
