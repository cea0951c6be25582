// The second-generation trading-data client classes of the submodule `v2`:
// `DataV2` (awaitable) and its blocking twin `DataV2Sync`, 31 methods each,
// made only by `DataApi.v2()` / `DataApiSync.v2()`.
//
// An object holds one copy of its root's main `HttpClient`; every request
// starts from a fresh copy of it, so all of them share the root's pool,
// quotas (with the pause after a 429) and concurrency permits, and keep them
// alive after the root and the object are gone.
//
// Each method is one row; both twins run the same list of rows. A call
// sorts and converts every argument first (TypeError / OverflowError), then
// checks its choice and selector arguments in the order their pairs are
// pushed (ValueError) and builds the whole request, all on the calling
// thread under the lock; only then does the awaitable frame look for the
// running event loop, or the blocking frame release the lock and send. So a
// type error beats a bad choice, and a bad choice beats a missing loop, and
// no argument error ever waits for the request. The `iter_*` methods stop
// after building the request: it becomes the first state of a page walk,
// handed to a page iterator, and nothing is sent until the first step.
#include "bindings/clients/data_v2.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/clients/data_v2_page.hpp"
#include "bindings/error.hpp"
#include "bindings/method.hpp"
#include "bindings/py/args.hpp"
#include "bindings/py/types.hpp"
#include "bindings/record.hpp"
#include "bindings/registry.hpp"
#include "bindings/runtime.hpp"
#include "core/client.hpp"
#include "core/route.hpp"
#include "data/error.hpp"
#include "data/v2/api/args.hpp"
#include "data/v2/api/boards.hpp"
#include "data/v2/api/feeds.hpp"
#include "data/v2/api/markets.hpp"
#include "data/v2/api/service.hpp"
#include "data/v2/api/wallet.hpp"
#include "data/v2/page.hpp"
#include "data/v2/query.hpp"
#include "data/v2/walk.hpp"
#include "json/value.hpp"

namespace veltrane::bindings {
namespace {

namespace v2 = data::v2;
namespace routes = data::v2::routes;

// What both classes hold: the root's main client, copied once.
struct V2State {
  core::HttpClient client;
};

// Requests run where the client's transfers do.
boost::asio::any_io_executor home_executor(const V2State& s) {
  return s.client.transport()->executor();
}

using Text = std::string;
using OptText = std::optional<std::string>;
using OptList = std::optional<std::vector<std::string>>;
using OptU32 = std::optional<std::uint32_t>;
using OptI64 = std::optional<std::int64_t>;
using OptF64 = std::optional<double>;
using OptBool = std::optional<bool>;

// ---- the refused input, as choice errors show it ------------------------------------

// The code points of valid UTF-8 (a converted Python text always is).
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + n > s.size()) n = s.size() - i;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void append_code(std::string& out, char32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kHex[cp & 0xF]);
    cp >>= 4;
  } while (cp != 0);
  out += "\\u{";
  out += digits;
  out += '}';
}

// The characters that extend a grapheme without being a mark of category
// Mn or Me (the database's Other_Grapheme_Extend).
bool other_grapheme_extend(char32_t c) {
  static constexpr std::array<std::pair<char32_t, char32_t>, 25> kRanges{{
      {0x09BE, 0x09BE}, {0x09D7, 0x09D7}, {0x0B3E, 0x0B3E}, {0x0B57, 0x0B57},
      {0x0BBE, 0x0BBE}, {0x0BD7, 0x0BD7}, {0x0CC2, 0x0CC2}, {0x0CD5, 0x0CD6},
      {0x0D3E, 0x0D3E}, {0x0D57, 0x0D57}, {0x0DCF, 0x0DCF}, {0x0DDF, 0x0DDF},
      {0x1B35, 0x1B35}, {0x200C, 0x200C}, {0x302E, 0x302F}, {0xFF9E, 0xFF9F},
      {0x1133E, 0x1133E}, {0x11357, 0x11357}, {0x114B0, 0x114B0}, {0x114BD, 0x114BD},
      {0x115AF, 0x115AF}, {0x11930, 0x11930}, {0x1D165, 0x1D165}, {0x1D16E, 0x1D172},
      {0xE0020, 0xE007F},
  }};
  for (const auto& [lo, hi] : kRanges)
    if (c >= lo && c <= hi) return true;
  return false;
}

// Whether a non-ASCII character is shown as it is: printable and not
// extending the grapheme before it. Asks the interpreter's character
// database (lock held); when it cannot answer, the character is escaped.
bool shown_as_is(char32_t c) {
  if (other_grapheme_extend(c)) return false;
  py::Ref ch = py::Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
  if (!ch) {
    PyErr_Clear();
    return false;
  }
  py::Ref printable = py::Ref::steal(PyObject_CallMethod(ch.get(), "isprintable", nullptr));
  if (!printable) {
    PyErr_Clear();
    return false;
  }
  if (printable.get() != Py_True) return false;
  py::Ref unicodedata = py::Ref::steal(PyImport_ImportModule("unicodedata"));
  if (!unicodedata) {
    PyErr_Clear();
    return false;
  }
  py::Ref category =
      py::Ref::steal(PyObject_CallMethod(unicodedata.get(), "category", "O", ch.get()));
  if (!category || !PyUnicode_Check(category.get())) {
    PyErr_Clear();
    return false;
  }
  const bool mark = PyUnicode_CompareWithASCIIString(category.get(), "Mn") == 0 ||
                    PyUnicode_CompareWithASCIIString(category.get(), "Me") == 0;
  return !mark;
}

// The input between double quotes, escaped so that every character of it
// can be seen and told apart.
std::string quoted_input(std::string_view text) {
  std::string out = "\"";
  for (char32_t c : code_points(text)) {
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F)
      append_code(out, c);
    else if (c < 0x80 || shown_as_is(c))
      append_utf8(out, c);
    else
      append_code(out, c);
  }
  out += '"';
  return out;
}

// ---- choices and selectors ----------------------------------------------------------

// The member whose text equals `text` exactly (no case folding, no
// trimming), or ValueError "invalid <param> "<text>", expected one of: a, b".
template <class E, std::size_t N>
std::expected<E, py::Error> parse_choice(std::string_view text, std::string_view param,
                                         const std::array<std::string_view, N>& texts) {
  for (std::size_t i = 0; i < N; ++i)
    if (texts[i] == text) return static_cast<E>(i);
  std::string message = "invalid ";
  message += param;
  message += ' ';
  message += quoted_input(text);
  message += ", expected one of: ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) message += ", ";
    message += texts[i];
  }
  return std::unexpected(py::Error::make(py::ExcKind::ValueError, std::move(message)));
}

// The same for an argument that may be left out (then nothing is parsed).
template <class E, std::size_t N>
std::expected<std::optional<E>, py::Error> choose(const OptText& text, std::string_view param,
                                                  const std::array<std::string_view, N>& texts) {
  if (!text) return std::optional<E>{};
  std::expected<E, py::Error> v = parse_choice<E>(*text, param, texts);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<E>(*v);
}

std::expected<std::optional<v2::TimePeriod>, py::Error> time_window(const OptText& text,
                                                                    std::string_view param) {
  return choose<v2::TimePeriod>(text, param, v2::kTimePeriodTexts);
}

py::Error value_error(std::string message) {
  return py::Error::make(py::ExcKind::ValueError, std::move(message));
}

// Wallet alone; one market by its one id; or a wallet within some markets
// (any number of ids, none included).
std::expected<v2::PositionsSelector, py::Error> check_positions_selector(OptText user,
                                                                         OptList conditions) {
  if (user && !conditions) return v2::PositionsSelector{v2::PositionsSelector::User{std::move(*user)}};
  if (user)
    return v2::PositionsSelector{
        v2::PositionsSelector::UserAndConditions{std::move(*user), std::move(*conditions)}};
  if (!conditions) return std::unexpected(value_error("positions needs user, conditions, or both"));
  if (conditions->size() != 1)
    return std::unexpected(value_error("positions without user takes exactly one condition, got " +
                                       std::to_string(conditions->size())));
  return v2::PositionsSelector{v2::PositionsSelector::Condition{std::move(conditions->front())}};
}

// Exactly one of the three, an empty text or list counting as given.
std::expected<v2::ResolutionsSelector, py::Error> check_resolutions_selector(OptText question_id,
                                                                             OptList conditions,
                                                                             OptList event_ids) {
  const int given = int(question_id.has_value()) + int(conditions.has_value()) +
                    int(event_ids.has_value());
  if (given != 1)
    return std::unexpected(
        value_error("resolutions takes exactly one of question_id, conditions or event_ids"));
  if (question_id) return v2::ResolutionsSelector{v2::ResolutionsSelector::QuestionId{std::move(*question_id)}};
  if (conditions) return v2::ResolutionsSelector{v2::ResolutionsSelector::Conditions{std::move(*conditions)}};
  return v2::ResolutionsSelector{v2::ResolutionsSelector::EventIds{std::move(*event_ids)}};
}

// ---- one plan per route: checked arguments in, the route row's arguments out ---------
//
// Each plan takes the converted values in signature order and checks the
// choices in the order their pairs are pushed (which is that order too);
// the first refusal is the call's ValueError.

template <const auto& Route>
using ArgsOf = typename std::remove_cvref_t<decltype(Route)>::arg_types;
template <const auto& Route>
using Plan = std::expected<ArgsOf<Route>, py::Error>;

// A list filter: one pair of the texts joined with ",", none when that is
// empty.
routes::JoinedList joined(OptList list) {
  if (!list) return std::nullopt;
  return v2::join_csv(std::move(*list));
}

#define V2_TRY(var, expr)                                 \
  auto var = (expr);                                      \
  if (!var) return std::unexpected(std::move(var.error()))

Plan<routes::kApprovals> plan_approvals(Text user) { return ArgsOf<routes::kApprovals>{std::move(user)}; }

Plan<routes::kUserPnl> plan_user_pnl(Text user, OptText interval, OptText fidelity) {
  V2_TRY(i, choose<v2::PnlInterval>(interval, "interval", v2::kPnlIntervalTexts));
  V2_TRY(f, choose<v2::PnlFidelity>(fidelity, "fidelity", v2::kPnlFidelityTexts));
  return ArgsOf<routes::kUserPnl>{std::move(user), *i, *f};
}

Plan<routes::kUserVolume> plan_user_volume(Text user, OptI64 start, OptI64 end) {
  return ArgsOf<routes::kUserVolume>{std::move(user), start, end};
}

Plan<routes::kValue> plan_value(Text user, OptList conditions) {
  return ArgsOf<routes::kValue>{std::move(user), joined(std::move(conditions))};
}

Plan<routes::kLiveVolume> plan_live_volume(std::vector<std::string> event_ids) {
  return ArgsOf<routes::kLiveVolume>{v2::join_csv(std::move(event_ids))};
}

Plan<routes::kStatus> plan_status() { return ArgsOf<routes::kStatus>{}; }

Plan<routes::kUserStats> plan_user_stats(Text user) { return ArgsOf<routes::kUserStats>{std::move(user)}; }

Plan<routes::kLeaderboardUser> plan_leaderboard_user(Text user, OptText time_period,
                                                     OptText category) {
  V2_TRY(t, time_window(time_period, "time_period"));
  return ArgsOf<routes::kLeaderboardUser>{std::move(user), *t, std::move(category)};
}

Plan<routes::kOpenInterest> plan_open_interest(OptList conditions) {
  return ArgsOf<routes::kOpenInterest>{joined(std::move(conditions))};
}

Plan<routes::kResolutions> plan_resolutions(OptText question_id, OptList conditions,
                                            OptList event_ids) {
  V2_TRY(selector, check_resolutions_selector(std::move(question_id), std::move(conditions),
                                              std::move(event_ids)));
  v2::ResolutionsSelectorArgs a = v2::resolutions_selector_args(std::move(*selector));
  return ArgsOf<routes::kResolutions>{std::move(a.question_id), std::move(a.condition),
                                      std::move(a.event_id)};
}

Plan<routes::kBuilderVolume> plan_builder_volume(OptText interval, OptU32 limit) {
  V2_TRY(i, time_window(interval, "interval"));
  return ArgsOf<routes::kBuilderVolume>{*i, limit};
}

Plan<routes::kPositions> plan_positions(OptText user, OptList conditions, OptText status,
                                        OptList event_ids, OptText title, OptText filter_type,
                                        OptF64 filter_amount, OptBool include_archived,
                                        OptText sort_by, OptText sort_direction, OptI64 start,
                                        OptI64 end, OptU32 limit, OptText cursor) {
  V2_TRY(selector, check_positions_selector(std::move(user), std::move(conditions)));
  V2_TRY(ft, choose<data::FilterType>(filter_type, "filter_type", v2::kFilterTypeTexts));
  V2_TRY(sb, choose<v2::PositionSortBy>(sort_by, "sort_by", v2::kPositionSortByTexts));
  V2_TRY(sd, choose<data::SortDirection>(sort_direction, "sort_direction", v2::kSortDirectionTexts));
  v2::PositionsSelectorArgs who = v2::positions_selector_args(std::move(*selector));
  // Any text is a status: the five names are recognised, every other text
  // (the empty one too) travels as it is.
  std::optional<v2::PositionStatus> st;
  if (status) st = v2::parse_position_status(*status);
  return ArgsOf<routes::kPositions>{std::move(who.user), std::move(who.condition), std::move(st),
                                    joined(std::move(event_ids)), std::move(title), *ft,
                                    filter_amount, include_archived, *sb, *sd, start, end, limit,
                                    std::move(cursor)};
}

Plan<routes::kComboPositions> plan_combo_positions(Text user, OptList conditions, OptList statuses,
                                                   OptText sort_by, OptText sort_direction,
                                                   OptI64 updated_after, OptI64 updated_before,
                                                   OptU32 limit, OptText cursor) {
  routes::JoinedList status;
  if (statuses) {
    // In list order; the first refused item ends the call.
    std::vector<v2::ComboPositionStatus> parsed;
    parsed.reserve(statuses->size());
    for (const std::string& s : *statuses) {
      V2_TRY(one, parse_choice<v2::ComboPositionStatus>(s, "statuses", v2::kComboPositionStatusTexts));
      parsed.push_back(*one);
    }
    status = v2::join_combo_position_statuses(parsed);
  }
  V2_TRY(sb, choose<v2::ComboPositionSortBy>(sort_by, "sort_by", v2::kComboPositionSortByTexts));
  V2_TRY(sd, choose<data::SortDirection>(sort_direction, "sort_direction", v2::kSortDirectionTexts));
  return ArgsOf<routes::kComboPositions>{std::move(user), joined(std::move(conditions)),
                                         std::move(status), *sb, *sd, updated_after,
                                         updated_before, limit, std::move(cursor)};
}

// Sides and activity types are never refused: the named ones are
// recognised, any other text travels as it is.
std::optional<v2::TradeSide> trade_side(const OptText& side) {
  if (!side) return std::nullopt;
  return v2::parse_trade_side(*side);
}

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
    for (const std::string& t : *types) kinds.push_back(v2::parse_v2_activity_type(t));
    type = v2::join_v2_activity_types(kinds);
  }
  return ArgsOf<routes::kActivity>{std::move(user), std::move(type), joined(std::move(conditions)),
                                   joined(std::move(event_ids)), trade_side(side), start, end,
                                   *sb, *sd, exclude_deposits_withdrawals, limit,
                                   std::move(cursor)};
}

Plan<routes::kComboActivity> plan_combo_activity(Text user, OptList conditions, OptU32 limit,
                                                 OptText cursor) {
  return ArgsOf<routes::kComboActivity>{std::move(user), joined(std::move(conditions)), limit,
                                        std::move(cursor)};
}

Plan<routes::kTrades> plan_trades(OptText user, OptList conditions, OptList event_ids,
                                  OptText side, OptBool taker_only, OptText filter_type,
                                  OptF64 filter_amount, OptI64 start, OptI64 end, OptU32 limit,
                                  OptText cursor) {
  V2_TRY(ft, choose<data::FilterType>(filter_type, "filter_type", v2::kFilterTypeTexts));
  return ArgsOf<routes::kTrades>{std::move(user), joined(std::move(conditions)),
                                 joined(std::move(event_ids)), trade_side(side), taker_only, *ft,
                                 filter_amount, start, end, limit, std::move(cursor)};
}

Plan<routes::kHolders> plan_holders(std::vector<std::string> conditions, OptF64 min_balance,
                                    OptBool include_pnl, OptU32 limit, OptText cursor) {
  return ArgsOf<routes::kHolders>{v2::join_csv(std::move(conditions)), min_balance, include_pnl,
                                  limit, std::move(cursor)};
}

Plan<routes::kPricesHistory> plan_prices_history(Text token_id, OptI64 start, OptI64 end,
                                                 OptText interval, OptU32 bucket_seconds,
                                                 OptI64 as_of, OptU32 limit, OptText cursor) {
  V2_TRY(i, choose<v2::PricesInterval>(interval, "interval", v2::kPricesIntervalTexts));
  return ArgsOf<routes::kPricesHistory>{std::move(token_id), start, end, *i, bucket_seconds,
                                        as_of, limit, std::move(cursor)};
}

Plan<routes::kBiggestWinners> plan_biggest_winners(OptText time_period, OptText category,
                                                   OptU32 limit, OptText cursor) {
  V2_TRY(t, time_window(time_period, "time_period"));
  return ArgsOf<routes::kBiggestWinners>{*t, std::move(category), limit, std::move(cursor)};
}

Plan<routes::kBuildersLeaderboard> plan_builders_leaderboard(OptText time_period, OptU32 limit,
                                                             OptText cursor) {
  V2_TRY(t, time_window(time_period, "time_period"));
  return ArgsOf<routes::kBuildersLeaderboard>{*t, limit, std::move(cursor)};
}

Plan<routes::kLeaderboard> plan_leaderboard(OptText time_period, OptText category, OptText board,
                                            OptU32 limit, OptText cursor) {
  V2_TRY(t, time_window(time_period, "time_period"));
  V2_TRY(b, choose<v2::LeaderboardBoard>(board, "board", v2::kLeaderboardBoardTexts));
  return ArgsOf<routes::kLeaderboard>{*t, std::move(category), *b, limit, std::move(cursor)};
}

#undef V2_TRY

// ---- row bodies ----------------------------------------------------------------------

template <class Answer>
struct PageRow;
template <class Row>
struct PageRow<v2::Page<Row>> {
  using type = Row;
};

// A one-shot request: the plan, then the request built from the route row
// (on the calling thread) and its send, not yet started.
template <const auto& Route, class PlanFn>
struct SendBody {
  PlanFn plan;
  using Answer = typename std::remove_cvref_t<decltype(Route)>::answer_type;
  using Op = v2::V2Result<typename v2::RowSend<Answer>::held>;

  template <class... V>
  std::expected<Op, py::Error> operator()(const core::HttpClient& client, V... v) const {
    Plan<Route> args = plan(std::move(v)...);
    if (!args) return std::unexpected(std::move(args.error()));
    return std::apply(
        [&](auto&... a) -> Op { return v2::v2_send_row_value(Route, client, std::move(a)...); },
        *args);
  }
};

// The walk of a paged route: the same plan and request, the cursor taken
// out of the pairs to be the walk's first cursor (each step appends its
// cursor last).
template <const auto& Route, class PlanFn>
struct WalkBody {
  PlanFn plan;
  using Row = typename PageRow<typename std::remove_cvref_t<decltype(Route)>::answer_type>::type;

  template <class... V>
  std::expected<v2::CursorRequest, py::Error> operator()(const core::HttpClient& client,
                                                         V... v) const {
    Plan<Route> args = plan(std::move(v)...);
    if (!args) return std::unexpected(std::move(args.error()));
    constexpr std::size_t last = std::tuple_size_v<ArgsOf<Route>> - 1;
    static_assert(std::is_same_v<std::tuple_element_t<last, ArgsOf<Route>>, routes::OptText>,
                  "a paged row ends with its cursor");
    std::optional<std::string> cursor = std::move(std::get<last>(*args));
    std::get<last>(*args).reset();
    std::expected<core::Request, core::CoreError> request = std::apply(
        [&](auto&... a) { return core::build_request(Route, client, std::move(a)...); }, *args);
    // The /v2/ rows have no path segment, so building cannot fail; should it
    // ever, the error is the one the send would have given.
    if (!request) return std::unexpected(to_error(data::DataError(std::move(request.error()))));
    return v2::CursorRequest{std::move(*request), std::move(cursor)};
  }
};

template <class B>
inline constexpr bool is_walk_v = false;
template <const auto& Route, class PlanFn>
inline constexpr bool is_walk_v<WalkBody<Route, PlanFn>> = true;

template <const auto& Route, class PlanFn>
constexpr SendBody<Route, PlanFn> send(PlanFn plan) {
  return {plan};
}
template <const auto& Route, class PlanFn>
constexpr WalkBody<Route, PlanFn> walk(PlanFn plan) {
  return {plan};
}

// ---- result makers -------------------------------------------------------------------

// A record, or None for an optional payload the service left out.
template <class R>
py::Result optional_payload(json::Value value) {
  if (value.is_null()) return py::Ref::borrow(Py_None);
  return record_object<R>(std::move(value));
}

// A page of rows of class R.
template <class R>
py::Result page_of(v2::PageValue page) {
  return wrap_page(record_class<R>, std::move(page));
}

// ---- the frames ----------------------------------------------------------------------

template <auto& Cls, auto& M>
PyObject* awaitable_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  return detail::call_with_args<Cls, M>(args, kwargs, [self](auto&&... a) -> py::Result {
    const V2State& s = py::value_of<V2State>(self);
    auto built = M.body(s.client, std::move(a)...);
    if (!built) return std::unexpected(std::move(built.error()));
    if constexpr (is_walk_v<std::remove_cvref_t<decltype(M.body)>>) {
      using Row = typename std::remove_cvref_t<decltype(M.body)>::Row;
      return new_page_iterator<Row>(std::move(*built));
    } else {
      return spawn_future(home_executor(s), std::move(*built), M.maker);
    }
  });
}

template <auto& Cls, auto& M>
PyObject* blocking_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  return detail::call_with_args<Cls, M>(args, kwargs, [self](auto&&... a) -> py::Result {
    const V2State& s = py::value_of<V2State>(self);
    auto built = M.body(s.client, std::move(a)...);
    if (!built) return std::unexpected(std::move(built.error()));
    if constexpr (is_walk_v<std::remove_cvref_t<decltype(M.body)>>) {
      using Row = typename std::remove_cvref_t<decltype(M.body)>::Row;
      return new_page_iterator_sync<Row>(std::move(*built));
    } else {
      auto outcome = run_blocking(home_executor(s), std::move(*built));
      if (!outcome) return std::unexpected(to_error(std::move(outcome.error())));
      return M.maker(std::move(*outcome));
    }
  });
}

// Both twins' method tables from one list of rows, in the order Python
// lists them.
template <auto&... Ms>
struct V2Rows {
  template <auto& Cls>
  static inline PyMethodDef async_table[] = {
      detail::method_def<Ms, &awaitable_entry<Cls, Ms>>()..., {}};
  template <auto& Cls>
  static inline PyMethodDef blocking_table[] = {
      detail::method_def<Ms, &blocking_entry<Cls, Ms>>()..., {}};
};

// ---- rows ----------------------------------------------------------------------------

constexpr auto kUser = required("user", py::extract_string);
constexpr auto kOptUser = optional("user", py::extract_string);
constexpr auto kConditions = optional("conditions", py::extract_string_list);
constexpr auto kEventIds = optional("event_ids", py::extract_string_list);
constexpr auto kLimit = optional("limit", py::extract_u32);
constexpr auto kCursor = optional("cursor", py::extract_string);
constexpr auto kStart = optional("start", py::extract_i64);
constexpr auto kEnd = optional("end", py::extract_i64);
constexpr auto kSide = optional("side", py::extract_string);
constexpr auto kFilterType = optional("filter_type", py::extract_string);
constexpr auto kFilterAmount = optional("filter_amount", py::extract_f64);
constexpr auto kSortBy = optional("sort_by", py::extract_string);
constexpr auto kSortDirection = optional("sort_direction", py::extract_string);
constexpr auto kTimePeriod = optional("time_period", py::extract_string);
constexpr auto kCategory = optional("category", py::extract_string);
constexpr auto kInterval = optional("interval", py::extract_string);

constexpr auto kApprovalsRow =
    method("approvals", send<routes::kApprovals>(&plan_approvals), &record_object<v2::Approvals>,
           kUser)
        .with_doc("`GET /v2/approvals`: a wallet's on-chain token and operator approvals.");
constexpr auto kUserPnlRow =
    method("user_pnl", send<routes::kUserPnl>(&plan_user_pnl), &record_object<v2::UserPnlSeries>,
           kUser, kInterval, optional("fidelity", py::extract_string))
        .with_doc("`GET /v2/user-pnl`: a wallet's cumulative PnL series. Not the same series as "
                  "`data.pnl()`.");
constexpr auto kUserVolumeRow =
    method("user_volume", send<routes::kUserVolume>(&plan_user_volume),
           &record_object<v2::UserVolume>, kUser, kStart, kEnd)
        .with_doc("`GET /v2/user-volume`: a wallet's traded volume over a whole-day window.");
constexpr auto kValueRow =
    method("value", send<routes::kValue>(&plan_value), &record_object<v2::PortfolioValue>, kUser,
           kConditions)
        .with_doc("`GET /v2/value`: a wallet's portfolio value in USDC.");
constexpr auto kLiveVolumeRow =
    method("live_volume", send<routes::kLiveVolume>(&plan_live_volume),
           &record_object<v2::LiveVolume>, required("event_ids", py::extract_string_list))
        .with_doc("`GET /v2/live-volume`: taker volume per market under these Gamma events.");
constexpr auto kStatusRow =
    method("status", send<routes::kStatus>(&plan_status), &record_object<v2::ServiceStatus>)
        .with_doc("`GET /v2/status`: how fresh the served data is. This is not a liveness check.");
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
constexpr auto kOpenInterestRow =
    method("open_interest", send<routes::kOpenInterest>(&plan_open_interest),
           &array_record_list<v2::OpenInterest>, kConditions)
        .with_doc("`GET /v2/oi`: open interest per market; one GLOBAL row without `conditions`.");
constexpr auto kResolutionsRow =
    method("resolutions", send<routes::kResolutions>(&plan_resolutions),
           &array_record_list<v2::Resolution>, optional("question_id", py::extract_string),
           kConditions, kEventIds)
        .with_doc("`GET /v2/resolutions`: resolution state, by exactly one of `question_id`, "
                  "`conditions` or `event_ids`.");
constexpr auto kBuilderVolumeRow =
    method("builder_volume", send<routes::kBuilderVolume>(&plan_builder_volume),
           &array_record_list<v2::BuilderVolumePoint>, kInterval, kLimit)
        .with_doc("`GET /v2/builders/volume`: builder volume per time bucket.");

// A paged route gives two rows with the same parameters: one page, and the
// walk over every page.
template <const auto& Route, class PlanFn, class Maker, class... Params>
constexpr auto paged_rows(const char* name, const char* iter_name, PlanFn plan, Maker maker,
                          const char* doc, const char* iter_doc, Params... params) {
  return std::pair{method(name, send<Route>(plan), maker, params...).with_doc(doc),
                   method(iter_name, walk<Route>(plan), nullptr, params...).with_doc(iter_doc)};
}

constexpr auto kPositionsRows = paged_rows<routes::kPositions>(
    "positions", "iter_positions", &plan_positions, &page_of<v2::Position>,
    "`GET /v2/positions`: positions for a wallet (`user`), one market (`conditions` of one id), "
    "or a wallet in some markets (both).",
    "Walks every page of `positions`, re-sending these filters on each one.", kOptUser,
    kConditions, optional("status", py::extract_string), kEventIds,
    optional("title", py::extract_string), kFilterType, kFilterAmount,
    optional("include_archived", py::extract_bool), kSortBy, kSortDirection, kStart, kEnd, kLimit,
    kCursor);
constexpr auto kComboPositionsRows = paged_rows<routes::kComboPositions>(
    "combo_positions", "iter_combo_positions", &plan_combo_positions,
    &page_of<v2::ComboPosition>, "`GET /v2/positions/combos`: a wallet's combo positions.",
    "Walks every page of `combo_positions`, re-sending these filters on each one.", kUser,
    kConditions, optional("statuses", py::extract_string_list), kSortBy, kSortDirection,
    optional("updated_after", py::extract_i64), optional("updated_before", py::extract_i64),
    kLimit, kCursor);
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
constexpr auto kTradesRows = paged_rows<routes::kTrades>(
    "trades", "iter_trades", &plan_trades, &page_of<v2::Trade>,
    "`GET /v2/trades`: the trade feed, newest first.",
    "Walks every page of `trades`, re-sending these filters on each one.", kOptUser, kConditions,
    kEventIds, kSide, optional("taker_only", py::extract_bool), kFilterType, kFilterAmount, kStart,
    kEnd, kLimit, kCursor);
constexpr auto kHoldersRows = paged_rows<routes::kHolders>(
    "holders", "iter_holders", &plan_holders, &page_of<v2::MetaHolder>,
    "`GET /v2/holders`: top holders per outcome token, for these markets (at most 20).",
    "Walks every page of `holders`, re-sending these filters on each one.",
    required("conditions", py::extract_string_list), optional("min_balance", py::extract_f64),
    optional("include_pnl", py::extract_bool), kLimit, kCursor);
constexpr auto kPricesHistoryRows = paged_rows<routes::kPricesHistory>(
    "prices_history", "iter_prices_history", &plan_prices_history, &page_of<v2::PricePoint>,
    "`GET /v2/prices-history`: an outcome token's price series.",
    "Walks every page of `prices_history`, re-sending these filters on each one.",
    required("token_id", py::extract_string), kStart, kEnd, kInterval,
    optional("bucket_seconds", py::extract_u32), optional("as_of", py::extract_i64), kLimit,
    kCursor);
constexpr auto kBiggestWinnersRows = paged_rows<routes::kBiggestWinners>(
    "biggest_winners", "iter_biggest_winners", &plan_biggest_winners, &page_of<v2::BiggestWinner>,
    "`GET /v2/biggest-winners`: the largest single winning positions in a window.",
    "Walks every page of `biggest_winners`, re-sending these filters on each one.", kTimePeriod,
    kCategory, kLimit, kCursor);
constexpr auto kBuildersLeaderboardRows = paged_rows<routes::kBuildersLeaderboard>(
    "builders_leaderboard", "iter_builders_leaderboard", &plan_builders_leaderboard,
    &page_of<v2::BuilderStanding>,
    "`GET /v2/builders/leaderboard`: builders ranked by volume for a window.",
    "Walks every page of `builders_leaderboard`, re-sending these filters on each one.",
    kTimePeriod, kLimit, kCursor);
constexpr auto kLeaderboardRows = paged_rows<routes::kLeaderboard>(
    "leaderboard", "iter_leaderboard", &plan_leaderboard, &page_of<v2::LeaderboardEntry>,
    "`GET /v2/leaderboard`: the trader board. `board` picks PNL or VOLUME; volume is in shares, "
    "not USDC.",
    "Walks every page of `leaderboard`, re-sending these filters on each one.", kTimePeriod,
    kCategory, optional("board", py::extract_string), kLimit, kCursor);

// Named rows, as the tables take them by reference.
constexpr auto kPositionsRow = kPositionsRows.first;
constexpr auto kIterPositionsRow = kPositionsRows.second;
constexpr auto kComboPositionsRow = kComboPositionsRows.first;
constexpr auto kIterComboPositionsRow = kComboPositionsRows.second;
constexpr auto kActivityRow = kActivityRows.first;
constexpr auto kIterActivityRow = kActivityRows.second;
constexpr auto kComboActivityRow = kComboActivityRows.first;
constexpr auto kIterComboActivityRow = kComboActivityRows.second;
constexpr auto kTradesRow = kTradesRows.first;
constexpr auto kIterTradesRow = kTradesRows.second;
constexpr auto kHoldersRow = kHoldersRows.first;
constexpr auto kIterHoldersRow = kHoldersRows.second;
constexpr auto kPricesHistoryRow = kPricesHistoryRows.first;
constexpr auto kIterPricesHistoryRow = kPricesHistoryRows.second;
constexpr auto kBiggestWinnersRow = kBiggestWinnersRows.first;
constexpr auto kIterBiggestWinnersRow = kBiggestWinnersRows.second;
constexpr auto kBuildersLeaderboardRow = kBuildersLeaderboardRows.first;
constexpr auto kIterBuildersLeaderboardRow = kBuildersLeaderboardRows.second;
constexpr auto kLeaderboardRow = kLeaderboardRows.first;
constexpr auto kIterLeaderboardRow = kLeaderboardRows.second;

using DataV2Rows =
    V2Rows<kApprovalsRow, kUserPnlRow, kUserVolumeRow, kValueRow, kLiveVolumeRow, kStatusRow,
           kUserStatsRow, kLeaderboardUserRow, kOpenInterestRow, kResolutionsRow,
           kBuilderVolumeRow, kPositionsRow, kIterPositionsRow, kComboPositionsRow,
           kIterComboPositionsRow, kActivityRow, kIterActivityRow, kComboActivityRow,
           kIterComboActivityRow, kTradesRow, kIterTradesRow, kHoldersRow, kIterHoldersRow,
           kPricesHistoryRow, kIterPricesHistoryRow, kBiggestWinnersRow, kIterBiggestWinnersRow,
           kBuildersLeaderboardRow, kIterBuildersLeaderboardRow, kLeaderboardRow,
           kIterLeaderboardRow>;

constinit py::Class<V2State> kDataV2{
    .name = "DataV2",
    .doc = "Async Data API v2 routes. Obtain with `DataApi().v2()`.",
    .methods = DataV2Rows::async_table<kDataV2>,
};
constinit py::Class<V2State> kDataV2Sync{
    .name = "DataV2Sync",
    .doc = "Sync Data API v2 routes. Obtain with `DataApiSync().v2()`.",
    .methods = DataV2Rows::blocking_table<kDataV2Sync>,
};

}  // namespace

py::Result new_data_v2(const core::HttpClient& client) {
  return py::make_object<V2State>(kDataV2, V2State{client});
}

py::Result new_data_v2_sync(const core::HttpClient& client) {
  return py::make_object<V2State>(kDataV2Sync, V2State{client});
}

ClassGroup data_v2_client_classes() {
  static const ClassEntry entries[] = {class_entry(kDataV2), class_entry(kDataV2Sync)};
  return entries;
}

}  // namespace veltrane::bindings
