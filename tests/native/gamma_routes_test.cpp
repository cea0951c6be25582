// Every catalogue route row through the generic builder: the exact method,
// path, query pairs (in push order) and body of one call.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/route.hpp"
#include "gamma/api/comments.hpp"
#include "gamma/api/events.hpp"
#include "gamma/api/markets.hpp"
#include "gamma/api/profiles.hpp"
#include "gamma/api/search.hpp"
#include "gamma/api/series.hpp"
#include "gamma/api/sports.hpp"
#include "gamma/api/tags.hpp"
#include "gamma/client.hpp"

namespace veltrane::gamma {
namespace {

// Returns one shared client for the whole test binary. The requests are only built here and never
// sent, so the loopback address needs no listener behind it. The expected paths start at
// "/markets" or the like, because the base URL is not part of the path a built request carries.
const core::HttpClient& test_client() {
  // A function-local static is created on the first call, which happens inside a running test, not
  // while the parameter tables are being set up. Later calls reuse the same object, and the
  // returned reference stays valid until program exit.
  static const core::HttpClient client =
      *new_gamma_client(GammaConfig{.base_url = "http://127.0.0.1:9/"});
  return client;
}

using Pairs = std::vector<core::QueryPair>;
using Built = std::expected<core::Request, core::CoreError>;
using S = std::string;
using Texts = std::vector<std::string>;
using Ids = std::vector<std::int64_t>;
// Stands for an argument the caller leaves out. It keeps the long positional calls below readable:
// every parameter of a row must be given a place, and a place holding N adds no pair to the query.
constexpr auto N = std::nullopt;
// The lowest 64-bit value has no positive counterpart, so it catches number formatting that
// negates first. As tag_id it must come out as "-9223372036854775808".
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
// The same edge for the one 32-bit parameter covered here, keep_closed_markets, whose expected
// text is "-2147483648".
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();

// A row and its arguments, bound: one call of the generic builder.
template <class Row, class... Args>
std::function<Built()> call(const Row& row, Args... args) {
  // Arguments are captured by value, since temporaries such as S("123") are gone by the time the
  // test runs. The row is captured by reference, so it must outlive the returned function; pass
  // the namespace-scope rows from routes, not a local copy. Both test_client() and build_request
  // run only when the function is called, so a table entry does no work until its test starts.
  return [&row, args...] { return core::build_request(row, test_client(), args...); };
}

// One table entry: a deferred build and what it must produce. Differing argument lists are hidden
// behind the same std::function type, which lets rows with no arguments and rows with seventeen
// share a table.
struct RouteCase {
  // Becomes the last part of the test name through the lambda at the end of each suite. GoogleTest
  // needs it to be unique within its suite and made of letters, digits or underscores.
  const char* name;
  std::function<Built()> build;
  // The path is expected in its escaped form. The slug "a b" is written here as
  // "/events/slug/a%20b", and a slash inside an argument as %2F, so it cannot start a new segment.
  std::string path;
  // The values are expected unescaped, in contrast to the path: a search for "a b&c" is listed as
  // exactly that text. Repeated keys are separate pairs, so Ids{3, 1, 3} gives three "id" entries
  // with the duplicate kept.
  Pairs query;
};

// Carries no state; it only gives the parameterised test its RouteCase. Instantiated suites get a
// prefix, as in "Markets/GammaRoutes", so the plain TESTs further down that are also called
// GammaRoutes form a separate suite and do not use this class.
class GammaRoutes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(GammaRoutes, GetWithPathAndQueryInPushOrder) {
  const RouteCase& c = GetParam();
  const Built r = c.build();
  // Must stop the test on failure, because the checks below dereference the result. The error text
  // is streamed so that a refused build shows its reason.
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->method, core::Method::Get);
  EXPECT_EQ(r->path, c.path);
  // Vector equality compares length, order and duplicates together. An argument that was left out
  // but still sent, or two pairs in swapped order, fails here.
  EXPECT_EQ(r->query, c.query);
  // An absent body is meant, which is not the same as an empty string. With the header check that
  // follows, it establishes that a GET row contributes nothing beyond path and query.
  EXPECT_FALSE(r->body.has_value());
  EXPECT_TRUE(r->headers.empty());
}

// ---- markets --------------------------------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    Markets, GammaRoutes,
    ::testing::Values(
        RouteCase{"Get", call(routes::kMarket, S("123"), N), "/markets/123", {}},
        RouteCase{"GetIncludeTagFalse", call(routes::kMarket, S("123"), false), "/markets/123",
                  {{"include_tag", "false"}}},
        RouteCase{"GetBySlugIsOneEscapedSegment",
                  call(routes::kMarketBySlug, S("a/b c%\xC3\xA9-._~Z9"), true),
                  "/markets/slug/a%2Fb%20c%25%C3%A9-._~Z9", {{"include_tag", "true"}}},
        RouteCase{"Tags", call(routes::kMarketTags, S("12")), "/markets/12/tags", {}},
        RouteCase{"ListNoArguments",
                  call(routes::kMarkets, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N),
                  "/markets", {}},
        RouteCase{"ListEveryArgument",
                  call(routes::kMarkets, 0u, 5u, S("volume,liquidity"), false, Ids{3, -4, 3},
                       Texts{"a", ""}, Texts{"t1"}, Texts{"c1", "c2"}, 2.5, 3.0, 0.000001, -0.0,
                       kI64Min, true, true, true, false),
                  "/markets",
                  {{"limit", "0"}, {"offset", "5"}, {"order", "volume,liquidity"},
                   {"ascending", "false"}, {"id", "3"}, {"id", "-4"}, {"id", "3"},
                   {"slug", "a"}, {"slug", ""}, {"clob_token_ids", "t1"},
                   {"condition_ids", "c1"}, {"condition_ids", "c2"},
                   {"liquidity_num_min", "2.5"}, {"liquidity_num_max", "3"},
                   {"volume_num_min", "0.000001"}, {"volume_num_max", "-0"},
                   {"tag_id", "-9223372036854775808"}, {"related_tags", "true"},
                   {"closed", "true"}, {"closed", "false"}, {"archived", "false"}}},
        RouteCase{"ListEmptyListsSendNothing",
                  call(routes::kMarkets, 4294967295u, N, S(""), N, Ids{}, Texts{}, Texts{},
                       Texts{}, N, N, N, N, N, N, N, N, N),
                  "/markets", {{"limit", "4294967295"}, {"order", ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

// One combination of the two flags that both end up under the query key "closed". The sent list
// holds the values expected for that key, in order, and is empty when neither flag is given.
struct ClosedOpen {
  std::optional<bool> closed, open;
  std::vector<const char*> sent;
};

// The list call has no "open" key. An open flag is sent as a second "closed" pair with the
// opposite value, and it does not replace or merge with an explicit closed flag. With closed =
// true and open = true, the query therefore holds closed=true and then closed=false, contradictory
// as that is.
TEST(GammaRoutes, MarketListSendsOpenAsNegatedClosedAfterClosed) {
  // All nine combinations of absent, true and false for two flags. The entries with just one flag
  // set show that an absent flag leaves no pair: open = false alone gives a single closed=true.
  const ClosedOpen cases[] = {
      {N, N, {}},
      {true, N, {"true"}},
      {false, N, {"false"}},
      {N, true, {"false"}},
      {N, false, {"true"}},
      {true, true, {"true", "false"}},
      {true, false, {"true", "true"}},
      {false, true, {"false", "false"}},
      {false, false, {"false", "true"}},
  };
  for (const ClosedOpen& c : cases) {
    // The thirteen leading N fill the parameters from limit to tag_id. After them come
    // related_tags, closed, open and archived, so the order of these last four arguments decides
    // what the test means.
    auto r = core::build_request(routes::kMarkets, test_client(), N, N, N, N, N, N, N, N, N, N, N,
                                 N, N, true, c.closed, c.open, true);
    ASSERT_TRUE(r.has_value());
    // The neighbours related_tags and archived are set in every case to pin the position as well
    // as the values: the closed pairs have to fall between them, even when there are none.
    Pairs expected{{"related_tags", "true"}};
    // Adds zero, one or two pairs under the same key. For closed = false and open = false this
    // gives "false" and then "true", the second being the negated open flag.
    for (const char* v : c.sent) expected.push_back({"closed", v});
    expected.push_back({"archived", "true"});
    EXPECT_EQ(r->query, expected);
  }
}

// ---- events ---------------------------------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    Events, GammaRoutes,
    ::testing::Values(
        RouteCase{"Get", call(routes::kEvent, S("123"), N, N), "/events/123", {}},
        RouteCase{"GetTemplateOnly", call(routes::kEvent, S("123"), N, true), "/events/123",
                  {{"include_template", "true"}}},
        RouteCase{"GetBothFlagsChatFirst", call(routes::kEvent, S("9"), false, true),
                  "/events/9", {{"include_chat", "false"}, {"include_template", "true"}}},
        RouteCase{"GetBySlug", call(routes::kEventBySlug, S("a b"), true, N),
                  "/events/slug/a%20b", {{"include_chat", "true"}}},
        RouteCase{"Tags", call(routes::kEventTags, S("7")), "/events/7/tags", {}},
        RouteCase{"TweetCount", call(routes::kEventTweetCount, S("7")), "/events/7/tweet-count",
                  {}},
        RouteCase{"TweetCountEmptyId", call(routes::kEventTweetCount, S("")),
                  "/events//tweet-count", {}},
        RouteCase{"CommentCount", call(routes::kEventCommentCount, S("7?x=1#f")),
                  "/events/7%3Fx%3D1%23f/comments/count", {}},
        RouteCase{"ListNoArguments",
                  call(routes::kEvents, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N), "/events",
                  {}},
        RouteCase{"ListEveryArgument",
                  call(routes::kEvents, 10u, 0u, S("a,b"), false, Ids{3, 1, 3}, Texts{"s"},
                       std::int64_t{-2}, S("politics"), true, false, true, false, 1.0, 1e21,
                       1e-7, 0.1),
                  "/events",
                  {{"limit", "10"}, {"offset", "0"}, {"order", "a,b"}, {"ascending", "false"},
                   {"id", "3"}, {"id", "1"}, {"id", "3"}, {"slug", "s"}, {"tag_id", "-2"},
                   {"tag_slug", "politics"}, {"active", "true"}, {"archived", "false"},
                   {"featured", "true"}, {"closed", "false"}, {"liquidity_min", "1"},
                   {"liquidity_max", "1000000000000000000000"}, {"volume_min", "0.0000001"},
                   {"volume_max", "0.1"}}},
        RouteCase{"ListEmptyOrderIsSent",
                  call(routes::kEvents, N, N, S(""), N, Ids{}, Texts{}, N, N, N, N, N, N, N, N, N,
                       N),
                  "/events", {{"order", ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- series ---------------------------------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    Series, GammaRoutes,
    ::testing::Values(
        RouteCase{"Get", call(routes::kSeries, S("abc"), N), "/series/abc", {}},
        RouteCase{"GetEscapedWithChat", call(routes::kSeries, S("a b/c"), false),
                  "/series/a%20b%2Fc", {{"include_chat", "false"}}},
        RouteCase{"GetEmptyId", call(routes::kSeries, S(""), N), "/series/", {}},
        RouteCase{"ListNoArguments", call(routes::kSeriesList, N, N, N, N, N, N, N), "/series",
                  {}},
        RouteCase{"ListEveryArgument",
                  call(routes::kSeriesList, 0u, 1u, false, false, Texts{"x", "y"}, true, S("")),
                  "/series",
                  {{"limit", "0"}, {"offset", "1"}, {"ascending", "false"}, {"closed", "false"},
                   {"slug", "x"}, {"slug", "y"}, {"include_chat", "true"}, {"recurrence", ""}}},
        RouteCase{"ListSlugAndRecurrence",
                  call(routes::kSeriesList, N, N, N, N, Texts{"x", "y"}, N, S("weekly")),
                  "/series", {{"slug", "x"}, {"slug", "y"}, {"recurrence", "weekly"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- tags -----------------------------------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    Tags, GammaRoutes,
    ::testing::Values(
        RouteCase{"ListNoArguments", call(routes::kTags, N, N, N, N, N, N), "/tags", {}},
        RouteCase{"ListSome", call(routes::kTags, 20u, N, N, false, N, N), "/tags",
                  {{"limit", "20"}, {"ascending", "false"}}},
        RouteCase{"ListEveryArgument", call(routes::kTags, 1u, 2u, S("id"), true, false, true),
                  "/tags",
                  {{"limit", "1"}, {"offset", "2"}, {"order", "id"}, {"ascending", "true"},
                   {"include_template", "false"}, {"is_carousel", "true"}}},
        RouteCase{"Get", call(routes::kTag, S("12")), "/tags/12", {}},
        RouteCase{"GetBySlug", call(routes::kTagBySlug, S("a b/c")), "/tags/slug/a%20b%2Fc", {}},
        RouteCase{"GetBySlugEmpty", call(routes::kTagBySlug, S("")), "/tags/slug/", {}},
        RouteCase{"Related", call(routes::kRelatedTags, S("12"), true, S("active")),
                  "/tags/12/related-tags", {{"omit_empty", "true"}, {"status", "active"}}},
        RouteCase{"RelatedStatusOnly", call(routes::kRelatedTags, S("12"), N, S("")),
                  "/tags/12/related-tags", {{"status", ""}}},
        RouteCase{"RelatedBySlug", call(routes::kRelatedTagsBySlug, S("x%y"), false, N),
                  "/tags/slug/x%25y/related-tags", {{"omit_empty", "false"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- comments -------------------------------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    Comments, GammaRoutes,
    ::testing::Values(
        RouteCase{"ListNoArguments", call(routes::kComments, N, N, N, N, N, N, N, N), "/comments",
                  {}},
        RouteCase{"ListSomeInRowOrder",
                  call(routes::kComments, 10u, N, N, N, ParentEntityType::Event, std::int64_t{5},
                       N, true),
                  "/comments",
                  {{"limit", "10"}, {"parent_entity_type", "Event"}, {"parent_entity_id", "5"},
                   {"holders_only", "true"}}},
        RouteCase{"ListEveryArgument",
                  call(routes::kComments, 0u, 3u, S(""), false, ParentEntityType::PerpsAsset,
                       std::int64_t{-1}, false, false),
                  "/comments",
                  {{"limit", "0"}, {"offset", "3"}, {"order", ""}, {"ascending", "false"},
                   {"parent_entity_type", "PerpsAsset"}, {"parent_entity_id", "-1"},
                   {"get_positions", "false"}, {"holders_only", "false"}}},
        RouteCase{"ListSeries",
                  call(routes::kComments, N, N, N, N, ParentEntityType::Series, N, N, N),
                  "/comments", {{"parent_entity_type", "Series"}}},
        RouteCase{"Get", call(routes::kComment, S("a/b c")), "/comments/a%2Fb%20c", {}},
        RouteCase{"GetEmptyId", call(routes::kComment, S("")), "/comments/", {}},
        RouteCase{"ByUser", call(routes::kCommentsByUser, S("0xAbC123")),
                  "/comments/user_address/0xAbC123", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- sports ---------------------------------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    Sports, GammaRoutes,
    ::testing::Values(
        RouteCase{"List", call(routes::kSports), "/sports", {}},
        RouteCase{"MarketTypes", call(routes::kSportsMarketTypes), "/sports/market-types", {}},
        RouteCase{"TeamsNoArguments", call(routes::kTeams, N, N, N, N, N, N, N), "/teams", {}},
        RouteCase{"TeamsSome", call(routes::kTeams, 10u, N, N, false, Texts{"nba", "nfl"}, N, N),
                  "/teams", {{"limit", "10"}, {"ascending", "false"}, {"league", "nba"},
                             {"league", "nfl"}}},
        RouteCase{"TeamsEveryArgument",
                  call(routes::kTeams, 0u, 1u, S(""), true, Texts{"a", "b", "a"}, Texts{""},
                       Texts{}),
                  "/teams",
                  {{"limit", "0"}, {"offset", "1"}, {"order", ""}, {"ascending", "true"},
                   {"league", "a"}, {"league", "b"}, {"league", "a"}, {"name", ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- search and profiles ----------------------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    SearchAndProfiles, GammaRoutes,
    ::testing::Values(
        RouteCase{"SearchEmptyQuery", call(routes::kPublicSearch, S(""), N, N, N, N, N, N, N, N, N),
                  "/public-search", {{"q", ""}}},
        RouteCase{"SearchSomeInRowOrder",
                  call(routes::kPublicSearch, S("btc"), N, 2u, true, N, Ids{7, 9}, N,
                       S("volume"), N, N),
                  "/public-search",
                  {{"q", "btc"}, {"page", "2"}, {"cache", "true"}, {"events_tag", "7"},
                   {"events_tag", "9"}, {"sort", "volume"}}},
        RouteCase{"SearchEveryArgument",
                  call(routes::kPublicSearch, S("a b&c"), 5u, 0u, false, S("active"), Ids{3, -1},
                       kI32Min, S(""), true, false),
                  "/public-search",
                  {{"q", "a b&c"}, {"limit_per_type", "5"}, {"page", "0"}, {"cache", "false"},
                   {"events_status", "active"}, {"events_tag", "3"}, {"events_tag", "-1"},
                   {"keep_closed_markets", "-2147483648"}, {"sort", ""},
                   {"search_tags", "true"}, {"search_profiles", "false"}}},
        RouteCase{"SearchEmptyTagList",
                  call(routes::kPublicSearch, S("x"), N, N, N, N, Ids{}, std::int32_t{-5}, N, N,
                       N),
                  "/public-search", {{"q", "x"}, {"keep_closed_markets", "-5"}}},
        RouteCase{"Profile", call(routes::kPublicProfile, S("0xabc")), "/public-profile",
                  {{"address", "0xabc"}}},
        RouteCase{"ProfileAddressIsAQueryValueNotAPath",
                  call(routes::kPublicProfile, S("../a b&c")), "/public-profile",
                  {{"address", "../a b&c"}}},
        RouteCase{"ProfileEmptyAddress", call(routes::kPublicProfile, S("")), "/public-profile",
                  {{"address", ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- float texts ------------------------------------------------------------------

struct FloatCase {
  // Passed to the row as a double, so a literal that no double can hold exactly is already rounded
  // before any formatting takes place.
  double value;
  std::string text;
};

// A fixture of its own is needed because its parameter is a FloatCase; GammaRoutes is tied to
// RouteCase.
class GammaFloatText : public ::testing::TestWithParam<FloatCase> {};

// Checks number formatting through a real row instead of calling a formatter directly, so the text
// compared is the one a request would carry.
TEST_P(GammaFloatText, ShortestPlainTextThroughARow) {
  // The twelve N skip the parameters from limit to closed, which puts the value in the thirteenth
  // place, liquidity_min. With the rest absent, the query can hold only that one pair.
  auto r = core::build_request(routes::kEvents, test_client(), N, N, N, N, N, N, N, N, N, N, N, N,
                               GetParam().value, N, N, N);
  ASSERT_TRUE(r.has_value());
  // The extra parentheses are required: the preprocessor does not group by braces, so the comma
  // inside the initialiser would otherwise split the macro's arguments.
  EXPECT_EQ(r->query, (Pairs{{"liquidity_min", GetParam().text}}));
}

// The texts are the shortest digits that read back as the same double, with no exponent and no
// trailing ".0". For example, 0x1p60 + 1 rounds to 1152921504606846976, yet 1152921504606847
// followed by three zeros is nearer to it than to any other double, so that is the text. The
// largest double has 17 digits and 292 zeros, 309 in all. Negative zero keeps its sign. No name
// generator is given, so the tests are numbered from 0 and a new entry in the middle renumbers
// those after it.
INSTANTIATE_TEST_SUITE_P(
    Values, GammaFloatText,
    ::testing::Values(FloatCase{2.5, "2.5"}, FloatCase{3.0, "3"}, FloatCase{100.0, "100"},
                      FloatCase{0.1, "0.1"}, FloatCase{0.000001, "0.000001"},
                      FloatCase{1e-7, "0.0000001"}, FloatCase{-0.0, "-0"}, FloatCase{0.0, "0"},
                      FloatCase{-1.25, "-1.25"}, FloatCase{1e21, "1000000000000000000000"},
                      FloatCase{0.30000000000000004, "0.30000000000000004"},
                      // Large whole numbers: shortest digits, then zeros.
                      FloatCase{0x1p60 + 1, "1152921504606847000"},
                      FloatCase{std::numeric_limits<double>::max(),
                                "17976931348623157" + std::string(292, '0')},
                      // The smallest subnormal: 323 zeros after the point, then 5.
                      FloatCase{5e-324, "0." + std::string(323, '0') + "5"},
                      FloatCase{std::numeric_limits<double>::quiet_NaN(), "NaN"},
                      FloatCase{std::numeric_limits<double>::infinity(), "inf"},
                      FloatCase{-std::numeric_limits<double>::infinity(), "-inf"}));

// ---- "." and ".." ------------------------------------------------------------------

struct SegmentRow {
  // Used only in the failure trace, so unlike RouteCase names it may contain spaces.
  const char* name;
  // Takes just the text for the path segment; the lambda fills the row's other parameters with N.
  // This gives rows with different parameter lists one common signature.
  std::function<Built(std::string)> build;
  // The parameter name that the error message must start with: "id", "slug" or "address",
  // depending on the row.
  const char* what;
};

// Dots are ordinary unreserved characters, so percent-escaping leaves them alone, and URL
// normalisation treats "." and ".." as navigation. An id of ".." in "/markets/.." would end up at
// "/". That is why the builder has to refuse these two values itself.
TEST(GammaRoutes, DotSegmentsAreRefusedBeforeAnyRequest) {
  // Lists each row used in this file that places an argument in its path. A new row of that kind
  // needs an entry here, since nothing derives the list from the catalogue.
  const SegmentRow rows[] = {
      {"market", [](S v) { return core::build_request(routes::kMarket, test_client(), v, N); }, "id"},
      {"market by slug", [](S v) { return core::build_request(routes::kMarketBySlug, test_client(), v, N); }, "slug"},
      {"market tags", [](S v) { return core::build_request(routes::kMarketTags, test_client(), v); }, "id"},
      {"event", [](S v) { return core::build_request(routes::kEvent, test_client(), v, N, N); }, "id"},
      {"event by slug", [](S v) { return core::build_request(routes::kEventBySlug, test_client(), v, N, N); }, "slug"},
      {"event tags", [](S v) { return core::build_request(routes::kEventTags, test_client(), v); }, "id"},
      {"tweet count", [](S v) { return core::build_request(routes::kEventTweetCount, test_client(), v); }, "id"},
      {"comment count", [](S v) { return core::build_request(routes::kEventCommentCount, test_client(), v); }, "id"},
      {"series", [](S v) { return core::build_request(routes::kSeries, test_client(), v, N); }, "id"},
      {"tag", [](S v) { return core::build_request(routes::kTag, test_client(), v); }, "id"},
      {"tag by slug", [](S v) { return core::build_request(routes::kTagBySlug, test_client(), v); }, "slug"},
      {"related", [](S v) { return core::build_request(routes::kRelatedTags, test_client(), v, N, N); }, "id"},
      {"related by slug", [](S v) { return core::build_request(routes::kRelatedTagsBySlug, test_client(), v, N, N); }, "slug"},
      {"comment", [](S v) { return core::build_request(routes::kComment, test_client(), v); }, "id"},
      {"comments by user", [](S v) { return core::build_request(routes::kCommentsByUser, test_client(), v); }, "address"},
  };
  for (const SegmentRow& row : rows) {
    // Adds the row's name to any failure inside this iteration; the assertion's own line number
    // would be the same for every row.
    SCOPED_TRACE(row.name);
    for (const char* dots : {".", ".."}) {
      const Built r = row.build(dots);
      // Has to be an ASSERT, because error() may be called only on a result that holds no request.
      ASSERT_FALSE(r.has_value()) << dots;
      EXPECT_EQ(r.error().kind(), core::CoreError::Kind::Validation);
      // The full text is compared, so the wording is fixed too. For the market row it reads:
      // Validation error: id must not be "." or ".."
      EXPECT_EQ(r.error().display(),
                std::string("Validation error: ") + row.what + R"( must not be "." or "..")");
    }
    // Only the whole segment is refused: dots inside one stay one segment.
    for (const char* fine : {"...", ".a", "a.", "%2E", "./x"}) {
      // "%2E" passes because its percent sign is itself escaped, giving %252E, which decodes once
      // to the literal text and not to a dot. "./x" passes because its slash becomes %2F, leaving
      // one segment that is more than a dot.
      const Built r = row.build(fine);
      EXPECT_TRUE(r.has_value()) << fine;
    }
  }
}

// The counterpart to the refusal above: the rule belongs to path segments. A query value cannot
// change which path is addressed, so ".." goes through unchanged.
TEST(GammaRoutes, DotsInQueryValuesAreOrdinaryText) {
  auto r = core::build_request(routes::kPublicProfile, test_client(), S(".."));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->query, (Pairs{{"address", ".."}}));
}

}  // namespace
}  // namespace veltrane::gamma
