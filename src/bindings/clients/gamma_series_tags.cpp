// The catalogue's series and tags: `GammaSeries`, `GammaTags` and their
// blocking twins (gamma.hpp tells how the catalogue classes are spread over
// files).
#include "bindings/clients/gamma.hpp"
#include "gamma/api/series.hpp"
#include "gamma/api/tags.hpp"

namespace veltrane::bindings::gamma_classes {
namespace {

// Series.
constexpr auto kSeriesList =
    row("list", gamma::routes::kSeriesList, array_record_list<gamma::SeriesData>, kLimit, kOffset,
        kAscending, kClosed, kSlugs, kIncludeChat, optional("recurrence", py::extract_string));
// Converts one SeriesData record where `list` converts an array of them; kIncludeChat is the same
// parameter in both rows.
constexpr auto kSeriesGet = row("get", gamma::routes::kSeries, record_object<gamma::SeriesData>,
                                kId, kIncludeChat);

// Tags.
constexpr auto kOmitEmpty = optional("omit_empty", py::extract_bool);
// Taken as plain text, with no table of accepted names here. Together with kOmitEmpty it serves
// both related-tag rows.
constexpr auto kStatus = optional("status", py::extract_string);
// The related lookups yield RelatedTag records, not the Tag records of `get` and `get_by_slug`, so
// they need a converter of their own.
constexpr auto kRelatedList = array_record_list<gamma::RelatedTag>;
constexpr auto kTagsList =
    row("list", gamma::routes::kTags, kTagList, kLimit, kOffset, kOrder, kAscending,
        optional("include_template", py::extract_bool), optional("is_carousel", py::extract_bool));
constexpr auto kTagGet = row("get", gamma::routes::kTag, record_object<gamma::Tag>, kId);
constexpr auto kTagGetBySlug =
    row("get_by_slug", gamma::routes::kTagBySlug, record_object<gamma::Tag>, kSlug);
// Differs from the row after it in name, route and key only; a filter added to one must be added
// to the other to keep the two lookups alike.
constexpr auto kTagRelated =
    row("get_related", gamma::routes::kRelatedTags, kRelatedList, kId, kOmitEmpty, kStatus);
constexpr auto kTagRelatedBySlug = row("get_related_by_slug", gamma::routes::kRelatedTagsBySlug,
                                       kRelatedList, kSlug, kOmitEmpty, kStatus);

using SeriesRows = Rows<kSeriesList, kSeriesGet>;
using TagRows = Rows<kTagsList, kTagGet, kTagGetBySlug, kTagRelated, kTagRelatedBySlug>;

}  // namespace

// As constinit demands a constant initialiser, the method table is complete before any code runs,
// the module's import included.
constinit py::Class<GammaState> kGammaSeries{.name = "GammaSeries",
                                             .methods = SeriesRows::async_table<kGammaSeries>};
constinit py::Class<GammaState> kGammaSeriesSync{
    .name = "GammaSeriesSync", .methods = SeriesRows::blocking_table<kGammaSeriesSync>};
constinit py::Class<GammaState> kGammaTags{.name = "GammaTags",
                                           .methods = TagRows::async_table<kGammaTags>};
// Uses the same TagRows as kGammaTags, so the two classes offer the same calls; a row defined
// above but left out of that list reaches neither.
constinit py::Class<GammaState> kGammaTagsSync{.name = "GammaTagsSync",
                                               .methods = TagRows::blocking_table<kGammaTagsSync>};

}  // namespace veltrane::bindings::gamma_classes
