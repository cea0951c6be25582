// The catalogue's markets and search: `GammaMarkets`, `GammaSearch` and
// their blocking twins (gamma.hpp tells how the catalogue classes are
// spread over files).
#include "bindings/clients/gamma.hpp"
#include "gamma/api/markets.hpp"
#include "gamma/api/search.hpp"

namespace veltrane::bindings::gamma_classes {
namespace {

// Serves both single-market rows, so a market is converted the same way whether an id or a slug
// found it.
constexpr auto kMarket = record_object<gamma::Market>;
// An array of the records that kMarket converts singly. This constant takes the plain name, which
// is why the row for `list` below ends in an underscore.
constexpr auto kMarketList = array_record_list<gamma::Market>;

// Markets.
constexpr auto kIncludeTag = optional("include_tag", py::extract_bool);
// A row gives the Python name, the route, the result converter and then the parameters, here the
// key and one optional flag.
constexpr auto kMarketGet = row("get", gamma::routes::kMarket, kMarket, kId, kIncludeTag);
// Differs from `get` in name, route and key only; a flag meant for both lookups has to be added to
// both rows.
constexpr auto kMarketGetBySlug =
    row("get_by_slug", gamma::routes::kMarketBySlug, kMarket, kSlug, kIncludeTag);
// Parameters that other rows use too come as named constants, the rest are spelled out in place.
// The bounds are four separate optionals, so liquidity_num_min can be given without
// liquidity_num_max.
constexpr auto kMarketList_ =
    row("list", gamma::routes::kMarkets, kMarketList, kLimit, kOffset, kOrder, kAscending, kIds,
        kSlugs, optional("clob_token_ids", py::extract_string_list),
        optional("condition_ids", py::extract_string_list),
        optional("liquidity_num_min", py::extract_f64),
        optional("liquidity_num_max", py::extract_f64), optional("volume_num_min", py::extract_f64),
        optional("volume_num_max", py::extract_f64), kTagId,
        optional("related_tags", py::extract_bool), kClosed, optional("open", py::extract_bool),
        kArchived);
// Takes a market's id but yields tags, through the same converter as the `list` row of the tags
// classes.
constexpr auto kMarketTags = row("tags", gamma::routes::kMarketTags, kTagList, kId);

// Search. The query text goes out unchanged (it is a query value, never a
// path segment), and so do the service's own selectors.
constexpr auto kPublicSearch = row(
    "public_search", gamma::routes::kPublicSearch, record_object<gamma::SearchResponse>,
    required("query", py::extract_string), optional("limit_per_type", py::extract_u32),
    optional("page", py::extract_u32), optional("cache", py::extract_bool),
    optional("events_status", py::extract_string), optional("events_tag", py::extract_int_list),
    optional("keep_closed_markets", &extract_i32), optional("sort", py::extract_string),
    optional("search_tags", py::extract_bool), optional("search_profiles", py::extract_bool));

using MarketRows = Rows<kMarketGet, kMarketGetBySlug, kMarketList_, kMarketTags>;
using SearchRows = Rows<kPublicSearch>;

}  // namespace

// The table template takes the object being defined as its argument, which the language allows
// because a name is in scope in its own initialiser. With constinit the initialiser must be a
// constant, so no start-up order between source files matters.
constinit py::Class<GammaState> kGammaMarkets{.name = "GammaMarkets",
                                              .methods = MarketRows::async_table<kGammaMarkets>};
constinit py::Class<GammaState> kGammaMarketsSync{
    .name = "GammaMarketsSync", .methods = MarketRows::blocking_table<kGammaMarketsSync>};
constinit py::Class<GammaState> kGammaSearch{.name = "GammaSearch",
                                             .methods = SearchRows::async_table<kGammaSearch>};
// Built from the same SearchRows as its awaited twin: a row added to that list reaches both
// classes.
constinit py::Class<GammaState> kGammaSearchSync{
    .name = "GammaSearchSync", .methods = SearchRows::blocking_table<kGammaSearchSync>};

}  // namespace veltrane::bindings::gamma_classes
