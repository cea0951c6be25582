// The trading-data service on the send pipeline and its health check,
// against a scripted loopback server: error answers, retries, decoding
// failures, the base URL's own path, and the permits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core_test_server.hpp"
#include "core_test_util.hpp"
#include "data/api/builders.hpp"
#include "data/api/health.hpp"
#include "data/api/holders.hpp"
#include "data/api/leaderboard.hpp"
#include "data/api/trades.hpp"
#include "data/api/users.hpp"
#include "data/client.hpp"
#include "data/query.hpp"
#include "data/send.hpp"

namespace veltrane::data {
namespace {

using testing::run_sync;
using S = std::string;
// Stands for a query parameter that is not given. The sends take their parameters by position, so
// a run of N keeps the places; such a parameter is left out of the target, as
// "/positions?user=0xA" shows below.
constexpr auto N = std::nullopt;

// Has the fields from which a Service error is built, so a 429 with this body is reported by its
// code and trace id and not as plain text.
constexpr const char* kRateLimitedBody =
    R"({"error":"slow down","code":"rate_limited","retryable":true,"trace_id":"t9"})";

// GoogleTest makes a new fixture object for each test, so request counts, pauses and permits do
// not carry over from one test to the next.
class DataPipeline : public ::testing::Test {
 protected:
  // Must stand before client: members are initialised in this order and client needs
  // server.base(). Destruction runs the other way, so the server outlives the client.
  testing::TestServer server;
  DataClient client = make_client(server.base());

  static DataClient make_client(std::string base_url) {
    DataClientConfig c = data_client_default_config();
    c.base_url = std::move(base_url);
    c.timeout_ms = 5000;
    // Short back-off: the retry counts matter here, not the waits.
    c.retry = core::RetryPolicy{.base_delay_ms = 1, .max_delay_ms = 2, .max_retries = 3};
    // Dereferencing needs a successful build, so base_url has to be one that the builder accepts.
    return *build_data_client(std::move(c));
  }
  const core::HttpClient& main() const { return client.main_client; }
  // Permits not in use. Once a call has ended the tests expect 4, the full number under the
  // default configuration; a lower count means that some path kept its permit.
  std::uint64_t free_permits() const { return main().semaphore()->available(); }

  // Runs one holders request to its end, retries included, so the server's request count is final
  // when this returns.
  auto holders() { return run_sync(data_send(routes::kHolders, main(), join_texts({"m"}), N, N)); }
};

TEST_F(DataPipeline, ServiceErrorBodyBecomesServiceWithoutRetry) {
  server.script("/holders", {{.status = 404,
                              .body = R"({"error":"no market","code":"not_found","retryable":false,)"
                                      R"("trace_id":"abc","parameter":"market"})"}});
  auto out = holders();
  ASSERT_FALSE(out.has_value());
  ASSERT_EQ(out.error().kind(), DataError::Kind::Service);
  EXPECT_EQ(out.error().display(), "Data API 404 not_found: no market (trace_id abc)");
  EXPECT_EQ(out.error().service()->parameter, "market");
  // The fixture allows three retries, so a single request shows that a 404 uses none of them.
  EXPECT_EQ(server.requests("/holders").size(), 1u);
  EXPECT_EQ(free_permits(), 4u);
}

// A body that is not the service's error JSON gives a Core error made of the status and the raw
// text. A 503 is sent once only; the statuses that these tests see retried are 429 and 425.
TEST_F(DataPipeline, OtherErrorBodiesTakeTheCorePathWithoutRetry) {
  server.script("/holders", {{.status = 503, .body = "maintenance"}});
  auto out = holders();
  ASSERT_FALSE(out.has_value());
  ASSERT_EQ(out.error().kind(), DataError::Kind::Core);
  EXPECT_EQ(out.error().display(), "API error: 503 - maintenance");
  EXPECT_EQ(server.requests("/holders").size(), 1u);

  // A redirect is not followed: it is an error answer like any other.
  server.script("/v1/leaderboard", {{.status = 302, .headers = {{"Location", "/elsewhere"}}}});
  auto moved = run_sync(data_send(routes::kLeaderboard, main(), N, N, N, N, N, N, N));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().display(), "API error: 302 - ");
  EXPECT_TRUE(server.requests("/elsewhere").empty());
  EXPECT_EQ(free_permits(), 4u);
}

TEST_F(DataPipeline, ThreeRateLimitsThenSuccessGiveTheRecords) {
  // 429 and 425 draw on the same retry budget: two of one and one of the other use up the three
  // retries, and the fourth request is the last one allowed.
  server.script("/holders", {{.status = 429}, {.status = 429}, {.status = 425},
                             {.status = 200, .body = R"([{"token":"t","holders":[]}])"}});
  auto out = holders();
  ASSERT_TRUE(out.has_value()) << out.error().display();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].token, "t");
  EXPECT_EQ(server.requests("/holders").size(), 4u);
  EXPECT_EQ(free_permits(), 4u);
}

// max_retries counts the sends after the first, so 1 + 3 = 4 requests. The single scripted answer
// serves all four.
TEST_F(DataPipeline, FourRateLimitsSendFourTimesAndEndWithTheLastAnswersError) {
  server.script("/holders", {{.status = 429, .headers = {{"Retry-After", "0.002"}}, .body = kRateLimitedBody}});
  auto out = holders();
  ASSERT_FALSE(out.has_value());
  ASSERT_EQ(out.error().kind(), DataError::Kind::Service);
  EXPECT_EQ(out.error().service()->code, ErrorCode::RateLimited);
  // Retry-After is read as seconds with a fraction: 0.002 becomes 0 whole seconds and 2,000,000
  // nanoseconds.
  EXPECT_EQ(out.error().service()->retry_after, (RetryAfter{0, 2'000'000}));
  EXPECT_EQ(server.requests("/holders").size(), 4u);
  // The pause is kept by the client's rate limiter and not by the request, so it can still be read
  // after the call has failed.
  EXPECT_TRUE(main().rate_limiter()->pause_until().has_value());
}

TEST_F(DataPipeline, TooEarlyIsRetriedButSetsNoPause) {
  server.script("/holders", {{.status = 425, .body = "too early"}});
  auto out = holders();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(), "API error: 425 - too early");
  EXPECT_EQ(server.requests("/holders").size(), 4u);
  // A 425 uses up retries just as a 429 does, but it leaves the limiter alone, so other requests
  // of this client are not held back by it.
  EXPECT_FALSE(main().rate_limiter()->pause_until().has_value());
}

struct DecodeCase {
  const char* name;
  const char* body;
  const char* display;  // empty: success with no rows
};

// GoogleTest prints the parameter of a case through this operator; without it the struct would be
// shown as raw bytes.
std::ostream& operator<<(std::ostream& os, const DecodeCase& c) { return os << c.name; }

class DataPipelineDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DataPipelineDecode, ABodyThatIsNoListOfRecordsIsASerializationError) {
  testing::TestServer server;
  // This suite derives from TestWithParam and not from DataPipeline, so it builds its own client.
  // The server is declared first because its address is needed here and it must outlive the
  // client.
  const DataClient client = [&] {
    DataClientConfig c = data_client_default_config();
    c.base_url = server.base();
    return *build_data_client(std::move(c));
  }();
  server.script("/positions", {{.status = 200, .body = GetParam().body}});
  auto out = run_sync(data_send(routes::kPositions, client.main_client, S("0xA"), N, N, N, N, N, N,
                                N, N, N, N));
  // An empty display marks a success case. It has to return before the error checks, since a
  // result that holds rows has no error to read.
  if (std::string_view(GetParam().display).empty()) {
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_TRUE(out->empty());
    return;
  }
  ASSERT_FALSE(out.has_value());
  ASSERT_EQ(out.error().kind(), DataError::Kind::Core);
  EXPECT_EQ(out.error().core()->kind(), core::CoreError::Kind::Serialization);
  EXPECT_EQ(out.error().display(), GetParam().display);
  // The permit must also come back when the failure arises after the answer has arrived, during
  // decoding.
  EXPECT_EQ(client.main_client.semaphore()->available(), 4u);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, DataPipelineDecode,
    ::testing::Values(
        DecodeCase{"empty_array", "[]", ""},
        DecodeCase{"blank_around_and_inside", " \t\r\n[ \n\t]\r\n ", ""},
        DecodeCase{"array_then_newline", "[]\n", ""},
        DecodeCase{"empty_body", "", "Serialization error: EOF while parsing a value at line 1 column 0"},
        DecodeCase{"blank_body", "  \n", "Serialization error: EOF while parsing a value at line 2 column 0"},
        DecodeCase{"trailing_letter", "[] x",
                   "Serialization error: trailing characters at line 1 column 4"},
        DecodeCase{"object_wrapper", R"({"data":[]})",
                   "Serialization error: invalid type: map, expected a sequence at line 1 column 0"},
        DecodeCase{"integer_element", "[1]",
                   "Serialization error: invalid type: integer `1`, expected struct Position at line 1 column 2"},
        DecodeCase{"element_on_the_second_line", "[\n 1]",
                   "Serialization error: invalid type: integer `1`, expected struct Position at line 2 column 2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DataPipeline, BaseUrlPathIsReplacedByTheRoutePath) {
  // The fixture's own client has a base URL without a path, so a second client is made for the
  // same server.
  DataClient based = make_client(server.base() + "/api/");
  server.script("/positions", {{.status = 200, .body = "[]"}});
  auto out = run_sync(data_send(routes::kPositions, based.main_client, S("0xA"), N, N, N, N, N, N, N,
                                N, N, N));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  ASSERT_EQ(server.requests("/positions").size(), 1u);
  // The path /api/ is replaced and not put in front, and the absent parameters leave no empty
  // entries in the query.
  EXPECT_EQ(server.requests("/positions")[0].target, "/positions?user=0xA");
  EXPECT_TRUE(server.requests("/api/positions").empty());
}

TEST_F(DataPipeline, TransportFailureIsNetworkAndNotRetried) {
  server.script("/holders", {{.drop = true}});
  auto out = holders();
  ASSERT_FALSE(out.has_value());
  ASSERT_EQ(out.error().kind(), DataError::Kind::Core);
  EXPECT_EQ(out.error().core()->kind(), core::CoreError::Kind::Network);
  // rfind with start 0 can match only at the beginning, so this tests a prefix. The rest of the
  // message depends on the transport and is left open.
  EXPECT_EQ(out.error().display().rfind("Network error: ", 0), 0u) << out.error().display();
  // The server records the request even though it drops the connection, so a retry would show up
  // as a second entry.
  EXPECT_EQ(server.requests("/holders").size(), 1u);
  EXPECT_EQ(free_permits(), 4u);
}

TEST_F(DataPipeline, BuiltRequestsGoThroughTheNamedSends) {
  server.script("/trades", {{.status = 200,
                             .body = R"([{"proxyWallet":"0xA","side":"BUY","asset":"a","conditionId":"c",)"
                                     R"("size":1,"price":0.5,"timestamp":1,"title":"t","slug":"s",)"
                                     R"("icon":"i","eventSlug":"e","outcome":"Yes","outcomeIndex":0}])"}});
  // Each setter takes the request over and hands it back with one more parameter, so r has to be
  // reassigned every time and moved on into the send.
  core::Request r = build_data_user_trades_request(main(), "0xA");
  r = data_set_markets(std::move(r), {"m1", "m2"});
  r = data_set_side(std::move(r), Side::BUY);
  r = data_set_taker_only(std::move(r), true);
  r = data_set_filter_amount(std::move(r), 100.0);
  auto trades = run_sync(data_send_trades(std::move(r)));
  ASSERT_TRUE(trades.has_value()) << trades.error().display();
  ASSERT_EQ(trades->size(), 1u);
  EXPECT_EQ((*trades)[0].side, Side::BUY);
  // Parameters appear in the order in which they were set. The markets are joined by a comma that
  // is then escaped, giving one m1%2Cm2, and 100.0 is written without a fraction.
  EXPECT_EQ(server.requests("/trades").at(0).target,
            "/trades?user=0xA&market=m1%2Cm2&side=BUY&takerOnly=true&filterAmount=100");

  // The row is in the array form, where the place gives the meaning: the second element is read as
  // proxy_wallet.
  server.script("/v1/leaderboard", {{.status = 200, .body = R"([["1","0xW",null,2,3,null,null,null]])"}});
  core::Request board(main(), "/v1/leaderboard");
  board = data_set_category(std::move(board), LeaderboardCategory::TECH);
  auto rows = run_sync(data_send_trader_rankings(std::move(board)));
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].proxy_wallet, "0xW");
  EXPECT_EQ(server.requests("/v1/leaderboard").at(0).target, "/v1/leaderboard?category=TECH");

  server.script("/v1/builders/volume", {{.status = 200, .body = "[]"}});
  auto volume = run_sync(data_send_builder_volumes(core::Request(main(), "/v1/builders/volume")));
  ASSERT_TRUE(volume.has_value()) << volume.error().display();
  EXPECT_EQ(server.requests("/v1/builders/volume").at(0).target, "/v1/builders/volume");
  EXPECT_EQ(free_permits(), 4u);
}

// ---- the health check ---------------------------------------------------------------------

TEST_F(DataPipeline, HealthCheckTimesTheBaseUrlItselfAndIgnoresTheBody) {
  DataClient based = make_client(server.base() + "/api/");
  // The script is set on "/api/" because the health check keeps the base URL's path, where the
  // sends replace it.
  server.script("/api/", {{.status = 200, .delay = std::chrono::milliseconds(30), .body = "not json"}});
  auto rtt = run_sync(data_ping(based.main_client));
  ASSERT_TRUE(rtt.has_value()) << rtt.error().display();
  // The answer is delayed by 30 ms and the bound sits 5 ms below that. There is no upper bound, so
  // a slow machine does not fail this check.
  EXPECT_GE(*rtt, std::chrono::milliseconds(25));
  const auto seen = server.requests("/api/");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/");
  EXPECT_EQ(based.main_client.semaphore()->available(), 4u);
  // The quotas saw the path "/": its rule (the last, 100 per 10 s) has just
  // admitted a request, so it holds back another one at once.
  const core::RouteRule& root = based.main_client.rate_limiter()->rules().back();
  // Asserted first, since a change in the order of the rules would make the next check look at a
  // different limiter.
  ASSERT_EQ(root.path, "/");
  // A value here means that the request has to wait; an empty result would mean that it was
  // admitted. The check has to follow the ping closely, because the quota refills with time.
  EXPECT_TRUE(root.limiters[0]->limiter.try_acquire().has_value());
}

struct PingErrorCase {
  const char* name;
  int status;
  const char* body;
  const char* display;
};

std::ostream& operator<<(std::ostream& os, const PingErrorCase& c) { return os << c.name; }

class DataHealthErrors : public ::testing::TestWithParam<PingErrorCase> {};

// A 429 that reaches data_send is retried and sets a pause. data_ping does neither: it reports the
// first answer, whatever its status.
TEST_P(DataHealthErrors, AreBuiltFromTheOneAnswerWithoutRetryOrPause) {
  testing::TestServer server;
  DataClientConfig config = data_client_default_config();
  config.base_url = server.base();
  const DataClient client = *build_data_client(std::move(config));
  // Retry-After goes out with each of the statuses, so the check for a missing pause below shows
  // that the health check does not act on the header.
  server.script("/", {{.status = GetParam().status,
                       .headers = {{"Retry-After", "1"}},
                       .body = GetParam().body}});
  auto out = run_sync(data_ping(client.main_client));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(), GetParam().display);
  EXPECT_EQ(server.requests("/").size(), 1u);
  EXPECT_FALSE(client.main_client.rate_limiter()->pause_until().has_value());
  EXPECT_EQ(client.main_client.semaphore()->available(), 4u);
}

// The body decides the form of the error, as it does in data_send: the JSON body gives the Service
// wording, other text follows the status, and an empty body leaves nothing after the dash.
INSTANTIATE_TEST_SUITE_P(
    Answers, DataHealthErrors,
    ::testing::Values(PingErrorCase{"not_found", 404, "gone", "API error: 404 - gone"},
                      PingErrorCase{"rate_limited", 429, kRateLimitedBody,
                                    "Data API 429 rate_limited: slow down (trace_id t9)"},
                      PingErrorCase{"unavailable", 503, "", "API error: 503 - "}),
    [](const auto& info) { return std::string(info.param.name); });

// With no answer at all there is no time to return, so the failure comes back as an error after
// one attempt, and the permit is free again.
TEST_F(DataPipeline, HealthCheckTransportFailureIsNetwork) {
  server.script("/", {{.drop = true}});
  auto out = run_sync(data_ping(main()));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().core()->kind(), core::CoreError::Kind::Network);
  EXPECT_EQ(server.requests("/").size(), 1u);
  EXPECT_EQ(free_permits(), 4u);
}

}  // namespace
}  // namespace veltrane::data
