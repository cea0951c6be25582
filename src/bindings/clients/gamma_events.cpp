// The catalogue's events: `GammaEvents` and its blocking twin (gamma.hpp
// tells how the catalogue classes are spread over files).
#include "bindings/clients/gamma.hpp"
#include "gamma/api/events.hpp"

namespace veltrane::bindings::gamma_classes {
namespace {

// Turns the catalogue's event routes into Python methods: each row ties a method name and a route
// to the maker that wraps its answer and to the converters of its arguments. One set of rows fills
// the method tables of both the awaitable class and its blocking twin, so a change to a row
// reaches both.
constexpr auto kEvent = record_object<gamma::Event>;
constexpr auto kCount = record_object<gamma::CountResponse>;

// Events.
constexpr auto kIncludeTemplate = optional("include_template", py::extract_bool);
// Here `id` and `slug` are optional list filters, unlike the single path segment that the rows
// below take. `GammaCalls::send_value` receives bare values without names, so parameter order
// matters: swapping two of one type, such as `liquidity_min` and `liquidity_max`, would still
// compile.
constexpr auto kEventList = row(
    "list", gamma::routes::kEvents, array_record_list<gamma::Event>, kLimit, kOffset, kOrder,
    kAscending, kIds, kSlugs, kTagId, optional("tag_slug", py::extract_string),
    optional("active", py::extract_bool), kArchived, optional("featured", py::extract_bool),
    kClosed, optional("liquidity_min", py::extract_f64), optional("liquidity_max", py::extract_f64),
    optional("volume_min", py::extract_f64), optional("volume_max", py::extract_f64));
constexpr auto kEventGet =
    row("get", gamma::routes::kEvent, kEvent, kId, kIncludeChat, kIncludeTemplate);
// `kSlug` refuses "." and ".." at the call, before any request is sent.
constexpr auto kEventGetBySlug = row("get_by_slug", gamma::routes::kEventBySlug, kEvent, kSlug,
                                     kIncludeChat, kIncludeTemplate);
constexpr auto kEventTags = row("tags", gamma::routes::kEventTags, kTagList, kId);
constexpr auto kTweetCount = row("tweet_count", gamma::routes::kEventTweetCount, kCount, kId);
constexpr auto kCommentCount =
    row("comment_count", gamma::routes::kEventCommentCount, kCount, kId);

using EventRows =
    Rows<kEventList, kEventGet, kEventGetBySlug, kEventTags, kTweetCount, kCommentCount>;

}  // namespace

// Outside the unnamed namespace because gamma.cpp refers to it for the root's `events` accessor
// and the registration list.
constinit py::Class<GammaState> kGammaEvents{.name = "GammaEvents",
                                             .methods = EventRows::async_table<kGammaEvents>};
constinit py::Class<GammaState> kGammaEventsSync{
    .name = "GammaEventsSync", .methods = EventRows::blocking_table<kGammaEventsSync>};

}  // namespace veltrane::bindings::gamma_classes
