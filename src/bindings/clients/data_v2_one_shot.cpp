// The second-generation routes that answer one record or list: a wallet's
// approvals, PnL, volume, value and stats, live volume, service status, one
// wallet's standing, open interest, resolutions and builder volume (the
// first eleven methods of `DataV2` and `DataV2Sync`; data_v2_rows.hpp tells
// how the methods are spread over files).
#include "bindings/clients/data_v2_rows.hpp"
#include "data/v2/api/boards.hpp"
#include "data/v2/api/markets.hpp"
#include "data/v2/api/service.hpp"
#include "data/v2/api/wallet.hpp"

namespace veltrane::bindings::data_v2_classes {
namespace {

// ---- plans ----------------------------------------------------------------------------

// Exactly one of the three, an empty text or list counting as given.
std::expected<v2::ResolutionsSelector, py::Error> check_resolutions_selector(OptText question_id,
                                                                             OptList conditions,
                                                                             OptList event_ids) {
  // Presence is counted, not content: conditions=[] alone gives 0 + 1 + 0 = 1 and passes, while
  // question_id="" next to event_ids=["7"] gives 1 + 0 + 1 = 2 and is refused.
  const int given = int(question_id.has_value()) + int(conditions.has_value()) +
                    int(event_ids.has_value());
  // This test has to come before the returns below. With two selectors given they would silently
  // use the first and drop the other, and with none the last return would dereference an empty
  // optional.
  if (given != 1)
    return std::unexpected(
        value_error("resolutions takes exactly one of question_id, conditions or event_ids"));
  if (question_id) return v2::ResolutionsSelector{v2::ResolutionsSelector::QuestionId{std::move(*question_id)}};
  if (conditions) return v2::ResolutionsSelector{v2::ResolutionsSelector::Conditions{std::move(*conditions)}};
  // Reached only when the count is one and the other two are absent, so event_ids holds a value
  // and needs no test of its own.
  return v2::ResolutionsSelector{v2::ResolutionsSelector::EventIds{std::move(*event_ids)}};
}

Plan<routes::kApprovals> plan_approvals(Text user) { return ArgsOf<routes::kApprovals>{std::move(user)}; }

// Both texts are looked up in their tables before any arguments are built. The interval goes
// first, so a call with two bad texts reports the interval.
Plan<routes::kUserPnl> plan_user_pnl(Text user, OptText interval, OptText fidelity) {
  V2_TRY(i, choose<v2::PnlInterval>(interval, "interval", v2::kPnlIntervalTexts));
  V2_TRY(f, choose<v2::PnlFidelity>(fidelity, "fidelity", v2::kPnlFidelityTexts));
  return ArgsOf<routes::kUserPnl>{std::move(user), *i, *f};
}

// Both ends go on exactly as they came, so a caller may give either one alone.
Plan<routes::kUserVolume> plan_user_volume(Text user, OptI64 start, OptI64 end) {
  return ArgsOf<routes::kUserVolume>{std::move(user), start, end};
}

// The route takes the condition ids as one field, so joined() folds the optional list before the
// arguments are built.
Plan<routes::kValue> plan_value(Text user, OptList conditions) {
  return ArgsOf<routes::kValue>{std::move(user), joined(std::move(conditions))};
}

// The list is required here and arrives as a plain vector, hence join_csv directly instead of
// joined(), which the optional lists go through.
Plan<routes::kLiveVolume> plan_live_volume(std::vector<std::string> event_ids) {
  return ArgsOf<routes::kLiveVolume>{v2::join_csv(std::move(event_ids))};
}

Plan<routes::kStatus> plan_status() { return ArgsOf<routes::kStatus>{}; }

Plan<routes::kUserStats> plan_user_stats(Text user) { return ArgsOf<routes::kUserStats>{std::move(user)}; }

// The period has to pass time_window, but the category is handed on without being compared with a
// table here.
Plan<routes::kLeaderboardUser> plan_leaderboard_user(Text user, OptText time_period,
                                                     OptText category) {
  V2_TRY(t, time_window(time_period, "time_period"));
  return ArgsOf<routes::kLeaderboardUser>{std::move(user), *t, std::move(category)};
}

Plan<routes::kOpenInterest> plan_open_interest(OptList conditions) {
  return ArgsOf<routes::kOpenInterest>{joined(std::move(conditions))};
}

// The three Python arguments first become one selector, which can hold a single kind of id, and
// are then spread over the route's three fields. Code after the check therefore cannot meet a
// mixed call.
Plan<routes::kResolutions> plan_resolutions(OptText question_id, OptList conditions,
                                            OptList event_ids) {
  V2_TRY(selector, check_resolutions_selector(std::move(question_id), std::move(conditions),
                                              std::move(event_ids)));
  // No joined() is needed for the two lists: resolutions_selector_args already yields the fields
  // in the form the route's arguments take.
  v2::ResolutionsSelectorArgs a = v2::resolutions_selector_args(std::move(*selector));
  return ArgsOf<routes::kResolutions>{std::move(a.question_id), std::move(a.condition),
                                      std::move(a.event_id)};
}

// Only the interval can be refused here. The limit is unsigned by type, so a negative number has
// no way to reach this point.
Plan<routes::kBuilderVolume> plan_builder_volume(OptText interval, OptU32 limit) {
  V2_TRY(i, time_window(interval, "interval"));
  return ArgsOf<routes::kBuilderVolume>{*i, limit};
}

// ---- rows ----------------------------------------------------------------------------

constexpr auto kApprovalsRow =
    method("approvals", send<routes::kApprovals>(&plan_approvals), &record_object<v2::Approvals>,
           kUser)
        .with_doc("`GET /v2/approvals`: a wallet's on-chain token and operator approvals.");
// The argument entries stand in the order of the plan's parameters. Interval and fidelity are both
// optional texts, so swapping them would still compile and each text would be looked up in the
// other's table.
constexpr auto kUserPnlRow =
    method("user_pnl", send<routes::kUserPnl>(&plan_user_pnl), &record_object<v2::UserPnlSeries>,
           kUser, kInterval, optional("fidelity", py::extract_string))
        .with_doc("`GET /v2/user-pnl`: a wallet's cumulative PnL series. Not the same series as "
                  "`data.pnl()`.");
// kStart must stay before kEnd: both carry the same type, and a swap would turn the window round
// without a compile error.
constexpr auto kUserVolumeRow =
    method("user_volume", send<routes::kUserVolume>(&plan_user_volume),
           &record_object<v2::UserVolume>, kUser, kStart, kEnd)
        .with_doc("`GET /v2/user-volume`: a wallet's traded volume over a whole-day window.");
constexpr auto kValueRow =
    method("value", send<routes::kValue>(&plan_value), &record_object<v2::PortfolioValue>, kUser,
           kConditions)
        .with_doc("`GET /v2/value`: a wallet's portfolio value in USDC.");
// The argument is declared on the spot with required() because plan_live_volume takes a plain
// vector. The shared kEventIds entry serves plans that take an optional list.
constexpr auto kLiveVolumeRow =
    method("live_volume", send<routes::kLiveVolume>(&plan_live_volume),
           &record_object<v2::LiveVolume>, required("event_ids", py::extract_string_list))
        .with_doc("`GET /v2/live-volume`: taker volume per market under these Gamma events.");
constexpr auto kStatusRow =
    method("status", send<routes::kStatus>(&plan_status), &record_object<v2::ServiceStatus>)
        .with_doc("`GET /v2/status`: how fresh the served data is. This is not a liveness check.");
// The result maker is optional_payload, not record_object, because an unknown wallet is a normal
// answer here and has to come out as None.
constexpr auto kUserStatsRow =
    method("user_stats", send<routes::kUserStats>(&plan_user_stats),
           &optional_payload<v2::UserStats>, kUser)
        .with_doc("`GET /v2/user-stats`: a wallet's profile card, or None for a wallet the API "
                  "does not know.");
constexpr auto kLeaderboardUserRow =
    method("leaderboard_user", send<routes::kLeaderboardUser>(&plan_leaderboard_user),
           &optional_payload<v2::LeaderboardUserEntry>, kUser, kTimePeriod, kCategory)
        .with_doc("`GET /v2/leaderboard`: one wallet's standing on both boards, or None for a "
                  "wallet the API does not know.");
// The maker builds a list in every case, so a call without conditions gives a list holding the
// GLOBAL row, not a bare record.
constexpr auto kOpenInterestRow =
    method("open_interest", send<routes::kOpenInterest>(&plan_open_interest),
           &array_record_list<v2::OpenInterest>, kConditions)
        .with_doc("`GET /v2/oi`: open interest per market; one GLOBAL row without `conditions`.");
// All three selectors are optional as far as argument conversion goes, so a call with none or
// several of them gets as far as plan_resolutions, which raises the error.
constexpr auto kResolutionsRow =
    method("resolutions", send<routes::kResolutions>(&plan_resolutions),
           &array_record_list<v2::Resolution>, optional("question_id", py::extract_string),
           kConditions, kEventIds)
        .with_doc("`GET /v2/resolutions`: resolution state, by exactly one of `question_id`, "
                  "`conditions` or `event_ids`.");
// The interval entry is the one user_pnl uses, but the plan checks it with time_window and not
// with the PnL table, so the two methods need not accept the same texts.
constexpr auto kBuilderVolumeRow =
    method("builder_volume", send<routes::kBuilderVolume>(&plan_builder_volume),
           &array_record_list<v2::BuilderVolumePoint>, kInterval, kLimit)
        .with_doc("`GET /v2/builders/volume`: builder volume per time bucket.");


#undef V2_TRY

}  // namespace

// The rows above have internal linkage and leave through this function alone. A new row has to be
// added to the list here, or its method never reaches the Python classes.
V2Methods one_shot_methods() {
  return V2Rows<kApprovalsRow, kUserPnlRow, kUserVolumeRow, kValueRow, kLiveVolumeRow, kStatusRow,
                kUserStatsRow, kLeaderboardUserRow, kOpenInterestRow, kResolutionsRow,
                kBuilderVolumeRow>::methods();
}

}  // namespace veltrane::bindings::data_v2_classes
