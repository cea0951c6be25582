// The catalogue client classes: the roots `Gamma` (awaitable) and
// `GammaSync` (blocking), and their nine sub-APIs (markets, events, series,
// tags, comments, sports, search, user, health), each with its blocking twin.
//
// Every object holds one shared reference to the catalogue client that its
// root built, so all sub-API objects of one root (and every request they
// have in flight) share one connection pool, one set of route quotas and
// one limit of concurrent requests; dropping the root cuts nothing off.
// Each method is a row run by the generic frames of method.hpp, the
// awaitable class and its twin with the same row; a request method's row
// names its catalogue route row (gamma/api), which the generic sender runs.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/bindings.hpp"
#include "bindings/converters.hpp"
#include "bindings/py/json.hpp"
#include "bindings/records/gamma.hpp"
#include "core/request.hpp"
#include "gamma/api/comments.hpp"
#include "gamma/api/events.hpp"
#include "gamma/api/health.hpp"
#include "gamma/api/markets.hpp"
#include "gamma/api/profiles.hpp"
#include "gamma/api/search.hpp"
#include "gamma/api/series.hpp"
#include "gamma/api/sports.hpp"
#include "gamma/api/tags.hpp"
#include "gamma/client.hpp"
#include "gamma/send.hpp"

namespace veltrane::bindings {
namespace {

template <class T>
using Outcome = boost::asio::awaitable<std::expected<T, py::Error>>;

// What every instance of the catalogue classes holds.
struct GammaState {
  std::shared_ptr<const core::HttpClient> service;
};

// Requests run where the client's transfers do.
boost::asio::any_io_executor home_executor(const GammaState& s) {
  return s.service->transport()->executor();
}

// ---- converters ---------------------------------------------------------------

// An int (or anything with __index__) in the signed 32-bit range; outside it
// the interpreter's own OverflowError for a C long that is too small.
std::expected<std::int32_t, py::Error> extract_i32(PyObject* obj) {
  py::Ref index = py::Ref::steal(PyNumber_Index(obj));
  if (!index) return std::unexpected(py::Error::fetch());
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return std::unexpected(py::Error::fetch());
  if (overflow != 0 || v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
    return std::unexpected(py::Error::fetch());
  }
  return static_cast<std::int32_t>(v);
}

// An id or slug goes into the URL path as one escaped segment; "." and ".."
// would still climb out of "/markets/" or "/events/" when the URL is joined,
// so they are refused here, at the call, before anything is sent.
template <const char* What>
std::expected<std::string, py::Error> extract_segment(PyObject* obj) {
  std::expected<std::string, py::Error> text = py::extract_string(obj);
  if (!text) return text;
  std::expected<std::string, core::CoreError> segment = core::path_segment(*text, What);
  if (!segment) return std::unexpected(to_error(segment.error()));
  return text;
}

constexpr char kIdName[] = "id";
constexpr char kSlugName[] = "slug";
constexpr char kAddressName[] = "address";

// How a route row reaches the catalogue service (method.hpp, route_method).
struct GammaCalls {
  static const core::HttpClient& api(const GammaState& s) { return *s.service; }
  template <class Row, class... A>
  static auto send_value(const Row& row, const core::HttpClient& client, A&&... a) {
    return gamma::gamma_send_value(row, client, std::forward<A>(a)...);
  }
};

// ---- makers -----------------------------------------------------------------------

// An answer of no fixed shape, handed over as plain Python data (objects
// become dicts with their keys in sorted order).
py::Result plain_data(json::Value value) { return py::to_python(value); }

// ---- request bodies ---------------------------------------------------------------

// The health check is no route: one timed GET of "/status", without the
// lock, on the exchange thread of the client (both twins).
// Whole seconds plus the nanoseconds over 10^9, as Python's float.
Outcome<double> ping(GammaState s) {
  auto elapsed = co_await gamma::gamma_ping_status(*s.service);
  if (!elapsed) co_return std::unexpected(to_error(elapsed.error()));
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed->count(), 0));
  co_return static_cast<double>(ns / 1'000'000'000u) +
      static_cast<double>(ns % 1'000'000'000u) / 1000000000.0;
}

// ---- construction -----------------------------------------------------------------

std::expected<GammaState, py::Error> build(std::optional<std::string> base_url,
                                           std::optional<std::uint64_t> timeout_ms,
                                           std::optional<std::uint64_t> pool_size) {
  gamma::GammaConfig config;
  if (base_url) config.base_url = std::move(*base_url);
  if (timeout_ms) config.timeout_ms = *timeout_ms;
  if (pool_size) config.pool_size = *pool_size;
  auto client = gamma::new_gamma_client(std::move(config));
  if (!client) return std::unexpected(to_error(client.error()));
  return GammaState{std::make_shared<const core::HttpClient>(std::move(*client))};
}

// ---- rows ---------------------------------------------------------------------

template <class Maker, class... Params>
constexpr auto row(const char* name, const auto& route, Maker maker, Params... params) {
  return route_method<GammaCalls>(name, route, maker, params...);
}

constexpr auto kId = required("id", &extract_segment<kIdName>);
constexpr auto kSlug = required("slug", &extract_segment<kSlugName>);
constexpr auto kLimit = optional("limit", py::extract_u32);
constexpr auto kOffset = optional("offset", py::extract_u32);
constexpr auto kOrder = optional("order", py::extract_string);
constexpr auto kAscending = optional("ascending", py::extract_bool);
constexpr auto kIds = optional("id", py::extract_int_list);
constexpr auto kSlugs = optional("slug", py::extract_string_list);
constexpr auto kTagId = optional("tag_id", py::extract_i64);
constexpr auto kArchived = optional("archived", py::extract_bool);
constexpr auto kClosed = optional("closed", py::extract_bool);

constexpr auto kMarket = record_object<gamma::Market>;
constexpr auto kMarketList = array_record_list<gamma::Market>;
constexpr auto kEvent = record_object<gamma::Event>;
constexpr auto kTagList = array_record_list<gamma::Tag>;
constexpr auto kCount = record_object<gamma::CountResponse>;

// Markets.
constexpr auto kIncludeTag = optional("include_tag", py::extract_bool);
constexpr auto kMarketGet = row("get", gamma::routes::kMarket, kMarket, kId, kIncludeTag);
constexpr auto kMarketGetBySlug =
    row("get_by_slug", gamma::routes::kMarketBySlug, kMarket, kSlug, kIncludeTag);
constexpr auto kMarketList_ =
    row("list", gamma::routes::kMarkets, kMarketList, kLimit, kOffset, kOrder, kAscending, kIds,
        kSlugs, optional("clob_token_ids", py::extract_string_list),
        optional("condition_ids", py::extract_string_list),
        optional("liquidity_num_min", py::extract_f64),
        optional("liquidity_num_max", py::extract_f64), optional("volume_num_min", py::extract_f64),
        optional("volume_num_max", py::extract_f64), kTagId,
        optional("related_tags", py::extract_bool), kClosed, optional("open", py::extract_bool),
        kArchived);
constexpr auto kMarketTags = row("tags", gamma::routes::kMarketTags, kTagList, kId);

// Events.
constexpr auto kIncludeChat = optional("include_chat", py::extract_bool);
constexpr auto kIncludeTemplate = optional("include_template", py::extract_bool);
constexpr auto kEventList = row(
    "list", gamma::routes::kEvents, array_record_list<gamma::Event>, kLimit, kOffset, kOrder,
    kAscending, kIds, kSlugs, kTagId, optional("tag_slug", py::extract_string),
    optional("active", py::extract_bool), kArchived, optional("featured", py::extract_bool),
    kClosed, optional("liquidity_min", py::extract_f64), optional("liquidity_max", py::extract_f64),
    optional("volume_min", py::extract_f64), optional("volume_max", py::extract_f64));
constexpr auto kEventGet =
    row("get", gamma::routes::kEvent, kEvent, kId, kIncludeChat, kIncludeTemplate);
constexpr auto kEventGetBySlug = row("get_by_slug", gamma::routes::kEventBySlug, kEvent, kSlug,
                                     kIncludeChat, kIncludeTemplate);
constexpr auto kEventTags = row("tags", gamma::routes::kEventTags, kTagList, kId);
constexpr auto kTweetCount = row("tweet_count", gamma::routes::kEventTweetCount, kCount, kId);
constexpr auto kCommentCount =
    row("comment_count", gamma::routes::kEventCommentCount, kCount, kId);

// Search. The query text goes out unchanged (it is a query value, never a
// path segment), and so do the service's own selectors.
constexpr auto kPublicSearch = row(
    "public_search", gamma::routes::kPublicSearch, record_object<gamma::SearchResponse>,
    required("query", py::extract_string), optional("limit_per_type", py::extract_u32),
    optional("page", py::extract_u32), optional("cache", py::extract_bool),
    optional("events_status", py::extract_string), optional("events_tag", py::extract_int_list),
    optional("keep_closed_markets", &extract_i32), optional("sort", py::extract_string),
    optional("search_tags", py::extract_bool), optional("search_profiles", py::extract_bool));

// Series.
constexpr auto kSeriesList =
    row("list", gamma::routes::kSeriesList, array_record_list<gamma::SeriesData>, kLimit, kOffset,
        kAscending, kClosed, kSlugs, kIncludeChat, optional("recurrence", py::extract_string));
constexpr auto kSeriesGet = row("get", gamma::routes::kSeries, record_object<gamma::SeriesData>,
                                kId, kIncludeChat);

// Tags.
constexpr auto kOmitEmpty = optional("omit_empty", py::extract_bool);
constexpr auto kStatus = optional("status", py::extract_string);
constexpr auto kRelatedList = array_record_list<gamma::RelatedTag>;
constexpr auto kTagsList =
    row("list", gamma::routes::kTags, kTagList, kLimit, kOffset, kOrder, kAscending,
        optional("include_template", py::extract_bool), optional("is_carousel", py::extract_bool));
constexpr auto kTagGet = row("get", gamma::routes::kTag, record_object<gamma::Tag>, kId);
constexpr auto kTagGetBySlug =
    row("get_by_slug", gamma::routes::kTagBySlug, record_object<gamma::Tag>, kSlug);
constexpr auto kTagRelated =
    row("get_related", gamma::routes::kRelatedTags, kRelatedList, kId, kOmitEmpty, kStatus);
constexpr auto kTagRelatedBySlug = row("get_related_by_slug", gamma::routes::kRelatedTagsBySlug,
                                       kRelatedList, kSlug, kOmitEmpty, kStatus);

// Comments. The parent kind is any text at the call and is matched inside
// the request, so a name the service does not know is raised when the call
// is awaited, with nothing sent.
constexpr auto kCommentList = array_record_list<gamma::Comment>;
constexpr auto kCommentsList = row(
    "list", gamma::routes::kComments, kCommentList, kLimit, kOffset, kOrder, kAscending,
    optional("parent_entity_type", py::extract_string)
        .inside(&parse_parent_entity_type_arg<gamma::ParentEntityType>),
    optional("parent_entity_id", py::extract_i64), optional("get_positions", py::extract_bool),
    optional("holders_only", py::extract_bool));
constexpr auto kCommentGet = row("get", gamma::routes::kComment, kCommentList, kId);
constexpr auto kCommentsByUser =
    row("by_user", gamma::routes::kCommentsByUser, kCommentList,
        required("address", &extract_segment<kAddressName>));

// Sports.
constexpr auto kSportsList =
    row("list", gamma::routes::kSports, array_record_list<gamma::SportMetadata>);
constexpr auto kMarketTypes = row("market_types", gamma::routes::kSportsMarketTypes, plain_data);
constexpr auto kTeamsList = row(
    "list_teams", gamma::routes::kTeams, array_record_list<gamma::Team>, kLimit, kOffset, kOrder,
    kAscending, optional("league", py::extract_string_list),
    optional("name", py::extract_string_list), optional("abbreviation", py::extract_string_list));

// User. The address is a query value, sent as given.
constexpr auto kUserGet = row("get", gamma::routes::kPublicProfile,
                              record_object<gamma::UserResponse>,
                              required("address", py::extract_string));

// Health.
constexpr auto kPing = method("ping", &ping, &float_maker);

// ---- classes --------------------------------------------------------------------
// Each pair of twins runs one list of rows, in the order Python lists them.

using MarketRows = Rows<kMarketGet, kMarketGetBySlug, kMarketList_, kMarketTags>;
using EventRows =
    Rows<kEventList, kEventGet, kEventGetBySlug, kEventTags, kTweetCount, kCommentCount>;
using SearchRows = Rows<kPublicSearch>;
using SeriesRows = Rows<kSeriesList, kSeriesGet>;
using TagRows = Rows<kTagsList, kTagGet, kTagGetBySlug, kTagRelated, kTagRelatedBySlug>;
using CommentRows = Rows<kCommentsList, kCommentGet, kCommentsByUser>;
using SportRows = Rows<kSportsList, kMarketTypes, kTeamsList>;
using UserRows = Rows<kUserGet>;
using HealthRows = Rows<kPing>;

constinit py::Class<GammaState> kGammaMarkets{.name = "GammaMarkets",
                                              .methods = MarketRows::async_table<kGammaMarkets>};
constinit py::Class<GammaState> kGammaMarketsSync{
    .name = "GammaMarketsSync", .methods = MarketRows::blocking_table<kGammaMarketsSync>};
constinit py::Class<GammaState> kGammaEvents{.name = "GammaEvents",
                                             .methods = EventRows::async_table<kGammaEvents>};
constinit py::Class<GammaState> kGammaEventsSync{
    .name = "GammaEventsSync", .methods = EventRows::blocking_table<kGammaEventsSync>};
constinit py::Class<GammaState> kGammaSearch{.name = "GammaSearch",
                                             .methods = SearchRows::async_table<kGammaSearch>};
constinit py::Class<GammaState> kGammaSearchSync{
    .name = "GammaSearchSync", .methods = SearchRows::blocking_table<kGammaSearchSync>};
constinit py::Class<GammaState> kGammaSeries{.name = "GammaSeries",
                                             .methods = SeriesRows::async_table<kGammaSeries>};
constinit py::Class<GammaState> kGammaSeriesSync{
    .name = "GammaSeriesSync", .methods = SeriesRows::blocking_table<kGammaSeriesSync>};
constinit py::Class<GammaState> kGammaTags{.name = "GammaTags",
                                           .methods = TagRows::async_table<kGammaTags>};
constinit py::Class<GammaState> kGammaTagsSync{.name = "GammaTagsSync",
                                               .methods = TagRows::blocking_table<kGammaTagsSync>};
constinit py::Class<GammaState> kGammaComments{
    .name = "GammaComments", .methods = CommentRows::async_table<kGammaComments>};
constinit py::Class<GammaState> kGammaCommentsSync{
    .name = "GammaCommentsSync", .methods = CommentRows::blocking_table<kGammaCommentsSync>};
constinit py::Class<GammaState> kGammaSports{.name = "GammaSports",
                                             .methods = SportRows::async_table<kGammaSports>};
constinit py::Class<GammaState> kGammaSportsSync{
    .name = "GammaSportsSync", .methods = SportRows::blocking_table<kGammaSportsSync>};
constinit py::Class<GammaState> kGammaUser{.name = "GammaUser",
                                           .methods = UserRows::async_table<kGammaUser>};
constinit py::Class<GammaState> kGammaUserSync{.name = "GammaUserSync",
                                               .methods = UserRows::blocking_table<kGammaUserSync>};
constinit py::Class<GammaState> kGammaHealth{.name = "GammaHealth",
                                             .methods = HealthRows::async_table<kGammaHealth>};
constinit py::Class<GammaState> kGammaHealthSync{
    .name = "GammaHealthSync", .methods = HealthRows::blocking_table<kGammaHealthSync>};


constexpr auto kMarkets = accessor<kGammaMarkets>("markets");
constexpr auto kEvents = accessor<kGammaEvents>("events");
constexpr auto kSeries = accessor<kGammaSeries>("series");
constexpr auto kTags = accessor<kGammaTags>("tags");
constexpr auto kComments = accessor<kGammaComments>("comments");
constexpr auto kSports = accessor<kGammaSports>("sports");
constexpr auto kSearch = accessor<kGammaSearch>("search");
constexpr auto kUser = accessor<kGammaUser>("user");
constexpr auto kHealth = accessor<kGammaHealth>("health");
constexpr auto kMarketsSync = accessor<kGammaMarketsSync>("markets");
constexpr auto kEventsSync = accessor<kGammaEventsSync>("events");
constexpr auto kSeriesSync = accessor<kGammaSeriesSync>("series");
constexpr auto kTagsSync = accessor<kGammaTagsSync>("tags");
constexpr auto kCommentsSync = accessor<kGammaCommentsSync>("comments");
constexpr auto kSportsSync = accessor<kGammaSportsSync>("sports");
constexpr auto kSearchSync = accessor<kGammaSearchSync>("search");
constexpr auto kUserSync = accessor<kGammaUserSync>("user");
constexpr auto kHealthSync = accessor<kGammaHealthSync>("health");

constexpr auto kNew = constructor(&build, optional("base_url", py::extract_string),
                                  optional("timeout_ms", &py::extract_u64),
                                  optional("pool_size", &py::extract_u64));

constinit py::Class<GammaState> kGamma{
    .name = "Gamma",
    .doc = "Gamma(*, base_url=None, timeout_ms=None, pool_size=None)\n--\n\n",
    .methods = Rows<kMarkets, kEvents, kSeries, kTags, kComments, kSports, kSearch, kUser,
                     kHealth>::immediate_table<kGamma>,
    .tp_new = &new_slot<kGamma, kNew>,
};
constinit py::Class<GammaState> kGammaSync{
    .name = "GammaSync",
    .doc = "GammaSync(*, base_url=None, timeout_ms=None, pool_size=None)\n--\n\n",
    .methods = Rows<kMarketsSync, kEventsSync, kSeriesSync, kTagsSync, kCommentsSync, kSportsSync,
                     kSearchSync, kUserSync, kHealthSync>::immediate_table<kGammaSync>,
    .tp_new = &new_slot<kGammaSync, kNew>,
};

}  // namespace

ClassGroup gamma_client_classes() {
  // The two roots, the nine awaitable sub-APIs, then their blocking twins in
  // the same order.
  static const ClassEntry entries[] = {
      class_entry(kGamma),             class_entry(kGammaSync),
      class_entry(kGammaMarkets),      class_entry(kGammaEvents),
      class_entry(kGammaSeries),       class_entry(kGammaTags),
      class_entry(kGammaComments),     class_entry(kGammaSports),
      class_entry(kGammaSearch),       class_entry(kGammaUser),
      class_entry(kGammaHealth),       class_entry(kGammaMarketsSync),
      class_entry(kGammaEventsSync),   class_entry(kGammaSeriesSync),
      class_entry(kGammaTagsSync),     class_entry(kGammaCommentsSync),
      class_entry(kGammaSportsSync),   class_entry(kGammaSearchSync),
      class_entry(kGammaUserSync),     class_entry(kGammaHealthSync),
  };
  return entries;
}

}  // namespace veltrane::bindings
