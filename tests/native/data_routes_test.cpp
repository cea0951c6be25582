// Every first-generation trading-data route row against the loopback
// server: the exact request line each call sends, in push order, and the
// answer decoded into its records.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core_test_server.hpp"
#include "core_test_util.hpp"
#include "data/api/builders.hpp"
#include "data/api/holders.hpp"
#include "data/api/leaderboard.hpp"
#include "data/api/live_volume.hpp"
#include "data/api/open_interest.hpp"
#include "data/api/trades.hpp"
#include "data/api/users.hpp"
#include "data/client.hpp"
#include "data/send.hpp"
#include "json/writer.hpp"

namespace veltrane::data {
namespace {

using testing::run_sync;
using S = std::string;
using Texts = std::vector<std::string>;
// Stands for an argument the caller left out. A row's arguments are positional, so each N holds
// the place of one parameter: positions_bare passes a user and ten of these, and only user reaches
// the query.
constexpr auto N = std::nullopt;

// The loopback service and one client on it, shared by every case.
struct Fixture {
  // Declared before the client because the client's initializer reads server.base(), and members
  // are built in declaration order. Destruction runs the other way, so the client is gone before
  // the server it talks to.
  testing::TestServer server;
  DataClient client = [this] {
    DataClientConfig c = data_client_default_config();
    c.base_url = server.base();
    c.timeout_ms = 5000;
    return *build_data_client(std::move(c));
  }();
};
// Built on the first call and kept until the program ends. The server's request log therefore
// grows from case to case, which is why the route test counts requests relative to an earlier
// reading.
Fixture& fixture() {
  static Fixture f;
  return f;
}

using Send = std::function<std::expected<json::Value, DataError>(const core::HttpClient&)>;

// Binds a row and its arguments into a callable that needs only the HTTP client, so that rows with
// different parameter lists fit in one table.
template <class Row, class... Args>
Send call(const Row& row, Args... args) {
  // The row is captured by reference and must outlive the case. The arguments are copied, since
  // the table's temporaries are gone by the time a test runs. The lambda is not mutable, so the
  // copies stay unchanged and the call can be repeated.
  return [&row, args...](const core::HttpClient& c) { return run_sync(data_send_value(row, c, args...)); };
}

// One call and the request it must cause. The path alone selects the scripted answer and the
// request log, while target is compared character by character with what the server received, so
// escaping, order and left-out parameters all count. The name becomes part of the GoogleTest name
// and must be unique in the table.
struct RouteCase {
  const char* name;
  Send send;
  std::string path;
  std::string target;  // the request line's target: path and query as sent
};

std::ostream& operator<<(std::ostream& os, const RouteCase& c) { return os << c.name; }

class DataRoutes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(DataRoutes, SendsGetWithTheQueryInPushOrder) {
  const RouteCase& c = GetParam();
  Fixture& f = fixture();
  // The traded row answers with a single object, the other rows in the table with a list, for
  // which an empty one is enough.
  const bool one = c.path == "/traded";
  f.server.script(c.path, {{.status = 200, .body = one ? R"({"user":"u","traded":3})" : "[]"}});
  // Several cases share a path, /trades for one, and the log is kept between them. Taking the
  // count just before the send lets the check below demand exactly one more request, whichever
  // cases ran earlier.
  const std::size_t before = f.server.requests(c.path).size();
  auto out = c.send(f.client.main_client);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  // The scripted object has user first, the written one traded first: keys are written sorted, not
  // in the order received.
  EXPECT_EQ(json::to_compact(*out), one ? R"({"traded":3,"user":"u"})" : "[]");
  const auto seen = f.server.requests(c.path);
  ASSERT_EQ(seen.size(), before + 1);
  EXPECT_EQ(seen.back().method, "GET");
  EXPECT_EQ(seen.back().target, c.target);
  EXPECT_TRUE(seen.back().body.empty());
}

const Texts kTwo{"0xa", "0xb"};
// 2^64 - 1, or 18446744073709551615. A double cannot hold it exactly, so the live_volume_largest
// case would fail if the id passed through floating point on its way to the query.
constexpr std::uint64_t kMaxId = std::numeric_limits<std::uint64_t>::max();

// Arguments follow the order of each row's parameters, and so does the query. An absent value
// sends no key, and an empty joined list counts as absent: holders_no_markets sends
// /holders?limit=5. Zero, false and empty text are present values, giving offset=0,
// mergeable=false and title=. Joined lists use a comma, sent as %2C, and keep repeats, as in
// TRADE%2CREDEEM%2CTRADE. A space is sent as + and & as %26. The double 1e6 is sent as 1000000,
// without an exponent.
INSTANTIATE_TEST_SUITE_P(
    Rows, DataRoutes,
    ::testing::Values(
        RouteCase{"positions_bare", call(routes::kPositions, S("0xAbC"), N, N, N, N, N, N, N, N, N, N),
                  "/positions", "/positions?user=0xAbC"},
        RouteCase{"positions_all",
                  call(routes::kPositions, S("0xAbC"), join_texts(kTwo), join_texts({"7"}),
                       std::optional<double>(2.5), std::optional<bool>(true),
                       std::optional<bool>(false), std::optional<std::uint32_t>(10),
                       std::optional<std::uint32_t>(0),
                       std::optional<PositionSortField>(PositionSortField::CASH_PNL),
                       std::optional<SortDirection>(SortDirection::ASC), std::optional<S>("")),
                  "/positions",
                  "/positions?user=0xAbC&market=0xa%2C0xb&eventId=7&sizeThreshold=2.5&redeemable=true"
                  "&mergeable=false&limit=10&offset=0&sortBy=CASH_PNL&sortDirection=ASC&title="},
        RouteCase{"positions_value", call(routes::kPositionsValue, S("0xA"), join_texts({"m"})),
                  "/value", "/value?user=0xA&market=m"},
        RouteCase{"positions_value_empty_list", call(routes::kPositionsValue, S("0xA"), join_texts({})),
                  "/value", "/value?user=0xA"},
        RouteCase{"closed_positions",
                  call(routes::kClosedPositions, S("0xA"), join_texts({"m"}), N, std::optional<S>("t i"),
                       std::optional<std::uint32_t>(5), N,
                       std::optional<ClosedPositionSortField>(ClosedPositionSortField::TIMESTAMP),
                       std::optional<SortDirection>(SortDirection::DESC)),
                  "/closed-positions",
                  "/closed-positions?user=0xA&market=m&title=t+i&limit=5&sortBy=TIMESTAMP&sortDirection=DESC"},
        RouteCase{"traded", call(routes::kTraded, S("0x a&b")), "/traded", "/traded?user=0x+a%26b"},
        RouteCase{"user_trades",
                  call(routes::kUserTrades, S("0xA"), N, join_texts({"e1", "e2"}),
                       std::optional<Side>(Side::SELL), std::optional<bool>(false),
                       std::optional<FilterType>(FilterType::CASH), std::optional<double>(1e6),
                       std::optional<std::uint32_t>(4294967295u), std::optional<std::uint32_t>(1)),
                  "/trades",
                  "/trades?user=0xA&eventId=e1%2Ce2&side=SELL&takerOnly=false&filterType=CASH"
                  "&filterAmount=1000000&limit=4294967295&offset=1"},
        RouteCase{"trades_without_user",
                  call(routes::kTrades, std::optional<S>(), join_texts({"m"}), N,
                       std::optional<Side>(Side::BUY), std::optional<bool>(true), N, N, N, N),
                  "/trades", "/trades?market=m&side=BUY&takerOnly=true"},
        RouteCase{"trades_bare", call(routes::kTrades, std::optional<S>(), N, N, N, N, N, N, N, N),
                  "/trades", "/trades"},
        RouteCase{"activity",
                  call(routes::kActivity, S("0xA"), N, N,
                       join_activity_types({ActivityType::TRADE, ActivityType::REDEEM, ActivityType::TRADE}),
                       std::optional<Side>(Side::BUY), std::optional<std::int64_t>(-5),
                       std::optional<std::int64_t>(1700000000), N, std::optional<std::uint32_t>(3),
                       std::optional<ActivitySortField>(ActivitySortField::TOKENS),
                       std::optional<SortDirection>(SortDirection::DESC)),
                  "/activity",
                  "/activity?user=0xA&type=TRADE%2CREDEEM%2CTRADE&side=BUY&start=-5&end=1700000000"
                  "&offset=3&sortBy=TOKENS&sortDirection=DESC"},
        RouteCase{"holders",
                  call(routes::kHolders, join_texts(kTwo), std::optional<std::uint32_t>(5),
                       std::optional<std::uint32_t>(10)),
                  "/holders", "/holders?market=0xa%2C0xb&limit=5&minBalance=10"},
        RouteCase{"holders_no_markets", call(routes::kHolders, join_texts({}), std::optional<std::uint32_t>(5), N),
                  "/holders", "/holders?limit=5"},
        RouteCase{"open_interest", call(routes::kOpenInterest, join_texts({"m1", "m2"})), "/oi",
                  "/oi?market=m1%2Cm2"},
        RouteCase{"live_volume_zero", call(routes::kLiveVolume, std::uint64_t{0}), "/live-volume",
                  "/live-volume?id=0"},
        RouteCase{"live_volume_largest", call(routes::kLiveVolume, kMaxId), "/live-volume",
                  "/live-volume?id=18446744073709551615"},
        RouteCase{"leaderboard_bare", call(routes::kLeaderboard, N, N, N, N, N, N, N), "/v1/leaderboard",
                  "/v1/leaderboard"},
        RouteCase{"leaderboard_all",
                  call(routes::kLeaderboard, std::optional<LeaderboardCategory>(LeaderboardCategory::POLITICS),
                       std::optional<LeaderboardTimePeriod>(LeaderboardTimePeriod::WEEK),
                       std::optional<LeaderboardOrderBy>(LeaderboardOrderBy::VOL),
                       std::optional<std::uint32_t>(20), std::optional<std::uint32_t>(40),
                       std::optional<S>("0xU"), std::optional<S>("name")),
                  "/v1/leaderboard",
                  "/v1/leaderboard?category=POLITICS&timePeriod=WEEK&orderBy=VOL&limit=20&offset=40"
                  "&user=0xU&userName=name"},
        RouteCase{"builders_leaderboard",
                  call(routes::kBuildersLeaderboard, std::optional<LeaderboardTimePeriod>(LeaderboardTimePeriod::ALL),
                       std::optional<std::uint32_t>(2), N),
                  "/v1/builders/leaderboard", "/v1/builders/leaderboard?timePeriod=ALL&limit=2"},
        RouteCase{"builders_volume_bare", call(routes::kBuildersVolume, std::optional<LeaderboardTimePeriod>()),
                  "/v1/builders/volume", "/v1/builders/volume"},
        RouteCase{"builders_volume",
                  call(routes::kBuildersVolume, std::optional<LeaderboardTimePeriod>(LeaderboardTimePeriod::DAY)),
                  "/v1/builders/volume", "/v1/builders/volume?timePeriod=DAY"}),
    [](const auto& info) { return std::string(info.param.name); });

// Rows whose answer is decoded into records, one case each.
TEST(DataRouteAnswers, DecodeIntoTheirRecords) {
  // data_send returns typed records where data_send_value gives a JSON value. Each block scripts
  // its own path before it makes the call.
  Fixture& f = fixture();
  f.server.script("/live-volume", {{.status = 200, .body = R"([{"total":5,"markets":[{"market":"m","value":2}]}])"}});
  auto live = run_sync(data_send(routes::kLiveVolume, f.client.main_client, std::uint64_t{9}));
  ASSERT_TRUE(live.has_value()) << live.error().display();
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ((*live)[0].total, 5.0);
  ASSERT_EQ((*live)[0].markets.size(), 1u);
  EXPECT_EQ((*live)[0].markets[0].market, "m");

  // The array form of the record: values by position, user first and then traded. The table above
  // uses the object form.
  f.server.script("/traded", {{.status = 200, .body = R"(["0xU",12])"}});
  auto traded = run_sync(data_send(routes::kTraded, f.client.main_client, S("0xU")));
  ASSERT_TRUE(traded.has_value()) << traded.error().display();
  EXPECT_EQ(traded->user, "0xU");
  EXPECT_EQ(traded->traded, 12u);

  // One list may mix the two forms. The second element, ["n",2], is read by position, and its
  // integer 2 lands in a floating-point member.
  f.server.script("/oi", {{.status = 200, .body = R"([{"market":"m","value":1.5},["n",2]])"}});
  auto oi = run_sync(data_send(routes::kOpenInterest, f.client.main_client, join_texts({"m"})));
  ASSERT_TRUE(oi.has_value()) << oi.error().display();
  ASSERT_EQ(oi->size(), 2u);
  EXPECT_EQ((*oi)[1].market, "n");
  EXPECT_EQ((*oi)[1].value, 2.0);
}

}  // namespace
}  // namespace veltrane::data
