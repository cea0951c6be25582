// The catalogue's comments and sports: `GammaComments`, `GammaSports` and
// their blocking twins (gamma.hpp tells how the catalogue classes are spread
// over files).
#include "bindings/clients/gamma.hpp"
#include "bindings/py/json.hpp"
#include "gamma/api/comments.hpp"
#include "gamma/api/sports.hpp"

namespace veltrane::bindings::gamma_classes {
namespace {

// An answer of no fixed shape, handed over as plain Python data (objects
// become dicts with their keys in sorted order).
py::Result plain_data(json::Value value) { return py::to_python(value); }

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

using CommentRows = Rows<kCommentsList, kCommentGet, kCommentsByUser>;
using SportRows = Rows<kSportsList, kMarketTypes, kTeamsList>;

}  // namespace

constinit py::Class<GammaState> kGammaComments{
    .name = "GammaComments", .methods = CommentRows::async_table<kGammaComments>};
constinit py::Class<GammaState> kGammaCommentsSync{
    .name = "GammaCommentsSync", .methods = CommentRows::blocking_table<kGammaCommentsSync>};
constinit py::Class<GammaState> kGammaSports{.name = "GammaSports",
                                             .methods = SportRows::async_table<kGammaSports>};
constinit py::Class<GammaState> kGammaSportsSync{
    .name = "GammaSportsSync", .methods = SportRows::blocking_table<kGammaSportsSync>};

}  // namespace veltrane::bindings::gamma_classes
