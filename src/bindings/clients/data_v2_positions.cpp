// The second-generation paged routes of a wallet's holdings and doings:
// positions, combo positions, activity and combo activity, each as one page
// and as a page walk (data_v2_rows.hpp tells how the methods are spread
// over files).
#include "bindings/clients/data_v2_rows.hpp"
#include "data/v2/api/feeds.hpp"
#include "data/v2/api/wallet.hpp"

namespace veltrane::bindings::data_v2_classes {
namespace {

// ---- plans ----------------------------------------------------------------------------

// Wallet alone; one market by its one id; or a wallet within some markets
// (any number of ids, none included).
std::expected<v2::PositionsSelector, py::Error> check_positions_selector(OptText user,
                                                                         OptList conditions) {
  // The tests ask whether an argument is present, not whether it is empty. A user with
  // conditions=[] skips this line and becomes UserAndConditions with an empty list, while a user
  // with conditions=None ends here.
  if (user && !conditions) return v2::PositionsSelector{v2::PositionsSelector::User{std::move(*user)}};
  // The line above has taken every call with a user and no conditions, so the dereference of
  // conditions is valid here.
  if (user)
    return v2::PositionsSelector{
        v2::PositionsSelector::UserAndConditions{std::move(*user), std::move(*conditions)}};
  // From here on there is no user. This test must precede the size check, which reads through the
  // optional.
  if (!conditions) return std::unexpected(value_error("positions needs user, conditions, or both"));
  // An empty list is refused as well as a long one: [] reports "got 0" and two ids report "got 2".
  if (conditions->size() != 1)
    return std::unexpected(value_error("positions without user takes exactly one condition, got " +
                                       std::to_string(conditions->size())));
  // The size is exactly one here, which is what makes front() valid.
  return v2::PositionsSelector{v2::PositionsSelector::Condition{std::move(conditions->front())}};
}

// Checks run in a fixed order: selector, filter_type, sort_by, sort_direction. The first failure
// decides the error the caller sees, and no arguments are built after it.
Plan<routes::kPositions> plan_positions(OptText user, OptList conditions, OptText status,
                                        OptList event_ids, OptText title, OptText filter_type,
                                        OptF64 filter_amount, OptBool include_archived,
                                        OptText sort_by, OptText sort_direction, OptI64 start,
                                        OptI64 end, OptU32 limit, OptText cursor) {
  // user and conditions are moved into the selector, so later code must read them from there and
  // not from the parameters.
  V2_TRY(selector, check_positions_selector(std::move(user), std::move(conditions)));
  V2_TRY(ft, choose<data::FilterType>(filter_type, "filter_type", v2::kFilterTypeTexts));
  V2_TRY(sb, choose<v2::PositionSortBy>(sort_by, "sort_by", v2::kPositionSortByTexts));
  V2_TRY(sd, choose<data::SortDirection>(sort_direction, "sort_direction", v2::kSortDirectionTexts));
  // The selector is spread back into the route's user and condition fields. Event ids are no part
  // of it; they narrow any of the three forms and are joined separately below.
  v2::PositionsSelectorArgs who = v2::positions_selector_args(std::move(*selector));
  // Any text is a status: the five names are recognised, every other text
  // (the empty one too) travels as it is.
  std::optional<v2::PositionStatus> st;
  // No V2_TRY is needed, as this parse cannot refuse a text. With None st stays empty, which keeps
  // an absent status apart from an empty one.
  if (status) st = v2::parse_position_status(*status);
  // The values are matched to the route's fields by position. start and end share a type, so the
  // compiler would not notice if they changed places.
  return ArgsOf<routes::kPositions>{std::move(who.user), std::move(who.condition), std::move(st),
                                    joined(std::move(event_ids)), std::move(title), *ft,
                                    filter_amount, include_archived, *sb, *sd, start, end, limit,
                                    std::move(cursor)};
}

// Here the wallet is required, so there is no selector to check, and statuses is a closed set of
// names where positions lets any single text through.
Plan<routes::kComboPositions> plan_combo_positions(Text user, OptList conditions, OptList statuses,
                                                   OptText sort_by, OptText sort_direction,
                                                   OptI64 updated_after, OptI64 updated_before,
                                                   OptU32 limit, OptText cursor) {
  // Stays at its default when statuses is None. An empty list does enter the block and is joined
  // from zero items.
  routes::JoinedList status;
  if (statuses) {
    // In list order; the first refused item ends the call.
    std::vector<v2::ComboPositionStatus> parsed;
    parsed.reserve(statuses->size());
    for (const std::string& s : *statuses) {
      // V2_TRY leaves the whole function, not just the loop. If the second of three items is
      // refused, the third is never looked at, the sort texts are not checked and no partial list
      // is sent.
      V2_TRY(one, parse_choice<v2::ComboPositionStatus>(s, "statuses", v2::kComboPositionStatusTexts));
      parsed.push_back(*one);
    }
    // The joined text is made from the parsed values and not from the caller's strings. The loop
    // keeps order and repeats, so two equal statuses are both passed to the join.
    status = v2::join_combo_position_statuses(parsed);
  }
  V2_TRY(sb, choose<v2::ComboPositionSortBy>(sort_by, "sort_by", v2::kComboPositionSortByTexts));
  V2_TRY(sd, choose<data::SortDirection>(sort_direction, "sort_direction", v2::kSortDirectionTexts));
  return ArgsOf<routes::kComboPositions>{std::move(user), joined(std::move(conditions)),
                                         std::move(status), *sb, *sd, updated_after,
                                         updated_before, limit, std::move(cursor)};
}

// The two sort texts are the arguments this plan can refuse. Types and side are converted without
// V2_TRY, so neither ends the call here.
Plan<routes::kActivity> plan_activity(Text user, OptList types, OptList conditions,
                                      OptList event_ids, OptText side, OptI64 start, OptI64 end,
                                      OptText sort_by, OptText sort_direction,
                                      OptBool exclude_deposits_withdrawals, OptU32 limit,
                                      OptText cursor) {
  V2_TRY(sb, choose<v2::ActivitySortBy>(sort_by, "sort_by", v2::kActivitySortByTexts));
  V2_TRY(sd, choose<data::SortDirection>(sort_direction, "sort_direction", v2::kSortDirectionTexts));
  routes::JoinedList type;
  if (types) {
    std::vector<v2::V2ActivityType> kinds;
    kinds.reserve(types->size());
    // Each text gives exactly one kind, in list order and with repeats kept: three types make
    // three entries. This differs from the statuses of combo_positions, where an unlisted name is
    // an error.
    for (const std::string& t : *types) kinds.push_back(v2::parse_v2_activity_type(t));
    type = v2::join_v2_activity_types(kinds);
  }
  return ArgsOf<routes::kActivity>{std::move(user), std::move(type), joined(std::move(conditions)),
                                   joined(std::move(event_ids)), trade_side(side), start, end,
                                   *sb, *sd, exclude_deposits_withdrawals, limit,
                                   std::move(cursor)};
}

// Nothing here is checked against a table, so the plan always yields arguments; the ids are joined
// and the rest passes through.
Plan<routes::kComboActivity> plan_combo_activity(Text user, OptList conditions, OptU32 limit,
                                                 OptText cursor) {
  return ArgsOf<routes::kComboActivity>{std::move(user), joined(std::move(conditions)), limit,
                                        std::move(cursor)};
}

// ---- rows ----------------------------------------------------------------------------

constexpr auto kPositionsRows = paged_rows<routes::kPositions>(
    "positions", "iter_positions", &plan_positions, &page_of<v2::Position>,
    "`GET /v2/positions`: positions for a wallet (`user`), one market (`conditions` of one id), "
    "or a wallet in some markets (both).",
    "Walks every page of `positions`, re-sending these filters on each one.", kOptUser,
    kConditions, optional("status", py::extract_string), kEventIds,
    optional("title", py::extract_string), kFilterType, kFilterAmount,
    optional("include_archived", py::extract_bool), kSortBy, kSortDirection, kStart, kEnd, kLimit,
    kCursor);
// One plan and one argument list serve both the page method and its iterator, so the two accept
// and refuse the same calls. The entries must follow the plan's parameter order; updated_after and
// updated_before have one type and could be swapped unnoticed.
constexpr auto kComboPositionsRows = paged_rows<routes::kComboPositions>(
    "combo_positions", "iter_combo_positions", &plan_combo_positions,
    &page_of<v2::ComboPosition>, "`GET /v2/positions/combos`: a wallet's combo positions.",
    "Walks every page of `combo_positions`, re-sending these filters on each one.", kUser,
    kConditions, optional("statuses", py::extract_string_list), kSortBy, kSortDirection,
    optional("updated_after", py::extract_i64), optional("updated_before", py::extract_i64),
    kLimit, kCursor);
// Types, conditions and event_ids are three optional lists in a row, so their order here must
// match plan_activity exactly; a mix-up would compile and filter by the wrong field.
constexpr auto kActivityRows = paged_rows<routes::kActivity>(
    "activity", "iter_activity", &plan_activity, &page_of<v2::Activity>,
    "`GET /v2/activity`: a wallet's activity feed.",
    "Walks every page of `activity`, re-sending these filters on each one.", kUser,
    optional("types", py::extract_string_list), kConditions, kEventIds, kSide, kStart, kEnd,
    kSortBy, kSortDirection, optional("exclude_deposits_withdrawals", py::extract_bool), kLimit,
    kCursor);
constexpr auto kComboActivityRows = paged_rows<routes::kComboActivity>(
    "combo_activity", "iter_combo_activity", &plan_combo_activity, &page_of<v2::ComboActivity>,
    "`GET /v2/activity/combos`: a wallet's combo lifecycle events.",
    "Walks every page of `combo_activity`, re-sending these filters on each one.", kUser,
    kConditions, kLimit, kCursor);

// Named rows, as the tables take them by reference.
constexpr auto kPositionsRow = kPositionsRows.first;
// In each pair, first is the one-page method and second its iter_ twin, in the order the two names
// are given to paged_rows.
constexpr auto kIterPositionsRow = kPositionsRows.second;
constexpr auto kComboPositionsRow = kComboPositionsRows.first;
constexpr auto kIterComboPositionsRow = kComboPositionsRows.second;
constexpr auto kActivityRow = kActivityRows.first;
constexpr auto kIterActivityRow = kActivityRows.second;
constexpr auto kComboActivityRow = kComboActivityRows.first;
constexpr auto kIterComboActivityRow = kComboActivityRows.second;

#undef V2_TRY

}  // namespace

// Both rows of a pair have to be listed. Leaving out an iterator row would still compile and would
// drop that iter_ method while its one-page method stayed.
V2Methods position_methods() {
  return V2Rows<kPositionsRow, kIterPositionsRow, kComboPositionsRow, kIterComboPositionsRow,
                kActivityRow, kIterActivityRow, kComboActivityRow, kIterComboActivityRow>::methods();
}

}  // namespace veltrane::bindings::data_v2_classes
