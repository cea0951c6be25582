// The catalogue send pipeline and health check against a scripted loopback
// server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core_test_server.hpp"
#include "core_test_util.hpp"
#include "gamma/api/comments.hpp"
#include "gamma/api/events.hpp"
#include "gamma/api/health.hpp"
#include "gamma/api/markets.hpp"
#include "gamma/api/profiles.hpp"
#include "gamma/api/series.hpp"
#include "gamma/api/sports.hpp"
#include "gamma/api/tags.hpp"
#include "gamma/client.hpp"
#include "gamma/send.hpp"
#include "json/read.hpp"
#include "json/writer.hpp"

namespace veltrane::gamma {
namespace {

using testing::run_sync;
using S = std::string;
using std::chrono::milliseconds;
constexpr auto N = std::nullopt;

class GammaPipeline : public ::testing::Test {
 protected:
  testing::TestServer server;
  core::HttpClient client =
      *new_gamma_client(GammaConfig{.base_url = server.base(), .timeout_ms = 5000});

  std::uint64_t free_permits() const { return client.semaphore()->available(); }
};

constexpr const char* kTagBody =
    R"({"id":"12","slug":"politics","label":"Politics","forceShow":true,"extra":[1,{}]})";

TEST_F(GammaPipeline, DecodesTheRecordAndItsValueInOnePass) {
  server.script("/tags/12", {{.status = 200, .body = kTagBody}});
  auto tag = run_sync(gamma_send(routes::kTag, client, S("12")));
  ASSERT_TRUE(tag.has_value()) << tag.error().display();
  EXPECT_EQ(tag->id, "12");
  EXPECT_EQ(tag->slug, "politics");
  EXPECT_EQ(tag->forceShow, true);
  EXPECT_FALSE(tag->isCarousel.has_value());

  auto value = run_sync(gamma_send_value(routes::kTag, client, S("12")));
  ASSERT_TRUE(value.has_value()) << value.error().display();
  EXPECT_EQ(*value, json::to_value(*tag));

  const auto seen = server.requests("/tags/12");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/tags/12");
  EXPECT_TRUE(seen[0].body.empty());
  EXPECT_EQ(free_permits(), 4u);
}

TEST_F(GammaPipeline, CountsListsAndAnyJsonValue) {
  server.script("/events/7/tweet-count", {{.status = 200, .body = R"( {"other":"x","count":7} )"}});
  auto count = run_sync(gamma_send(routes::kEventTweetCount, client, S("7")));
  ASSERT_TRUE(count.has_value()) << count.error().display();
  EXPECT_EQ(count->count, 7u);

  server.script("/markets/3/tags", {{.status = 200, .body = "[ ]\n"}});
  auto none = run_sync(gamma_send(routes::kMarketTags, client, S("3")));
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_TRUE(none->empty());

  server.script("/tags", {{.status = 200, .body = std::string("[") + kTagBody + "," + kTagBody + "]"}});
  auto two = run_sync(gamma_send_value(routes::kTags, client, 2u, N, N, N, N, N));
  ASSERT_TRUE(two.has_value()) << two.error().display();
  ASSERT_EQ(two->kind(), json::Kind::Array);
  EXPECT_EQ(two->as_array().size(), 2u);

  server.script("/sports/market-types",
                {{.status = 200, .body = R"({"b":[1,-3,1.5,null,true],"a":"x"})"}});
  auto types = run_sync(gamma_send_value(routes::kSportsMarketTypes, client));
  ASSERT_TRUE(types.has_value()) << types.error().display();
  EXPECT_EQ(json::to_compact(*types), R"({"a":"x","b":[1,-3,1.5,null,true]})");
}

TEST_F(GammaPipeline, QueryIsFormEncodedInPushOrderAndAbsentWithoutPairs) {
  server.script("/public-profile", {{.status = 200, .body = "{}"}});
  (void)run_sync(gamma_send_value(routes::kPublicProfile, client, S("0x a&b=c\xC3\xA9")));
  server.script("/events", {{.status = 200, .body = "[]"}});
  auto events = run_sync(gamma_send(routes::kEvents, client, 5u, N, N, N, std::vector<std::int64_t>{3, -1},
                                    N, N, N, N, N, N, true, N, N, N, 2.5));
  ASSERT_TRUE(events.has_value()) << events.error().display();
  auto plain = run_sync(gamma_send(routes::kEvents, client, N, N, N, N, N, N, N, N, N, N, N, N, N,
                                   N, N, N));
  ASSERT_TRUE(plain.has_value()) << plain.error().display();

  const auto profile = server.requests("/public-profile");
  ASSERT_EQ(profile.size(), 1u);
  EXPECT_EQ(profile[0].target, "/public-profile?address=0x+a%26b%3Dc%C3%A9");
  const auto seen = server.requests("/events");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/events?limit=5&id=3&id=-1&closed=true&volume_max=2.5");
  EXPECT_EQ(seen[1].target, "/events");
}

TEST_F(GammaPipeline, PathSegmentStaysOneSegmentAndDotsAreNeverSent) {
  server.script("/markets/slug/a%2F..%2Fb%3Fc", {{.status = 200, .body = "{}"}});
  auto escaped = run_sync(gamma_send_value(routes::kMarketBySlug, client, S("a/../b?c"), N));
  // Reached the one-segment path (the empty object is no market: "id" is required).
  ASSERT_FALSE(escaped.has_value());
  EXPECT_EQ(escaped.error().kind(), core::CoreError::Kind::Serialization);
  EXPECT_EQ(server.requests("/markets/slug/a%2F..%2Fb%3Fc").size(), 1u);

  for (const char* dots : {".", ".."}) {
    auto out = run_sync(gamma_send_value(routes::kEventTags, client, S(dots)));
    ASSERT_FALSE(out.has_value()) << dots;
    EXPECT_EQ(out.error().display(), R"(Validation error: id must not be "." or "..")");
  }
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(free_permits(), 4u);
}

TEST_F(GammaPipeline, BaseUrlPathIsReplacedByTheRoutePath) {
  auto based = *new_gamma_client(GammaConfig{.base_url = server.base() + "/base/v1?x=1"});
  server.script("/tags/slug/s", {{.status = 200, .body = kTagBody}});
  auto out = run_sync(gamma_send(routes::kTagBySlug, based, S("s")));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(server.requests("/tags/slug/s").at(0).target, "/tags/slug/s");
}

TEST(GammaPipelineBaseUrl, OtherSchemesBuildButNeverSend) {
  // Only HTTP and HTTPS are spoken: another scheme fails at the send.
  auto ftp = new_gamma_client(GammaConfig{.base_url = "ftp://127.0.0.1:9/"});
  ASSERT_TRUE(ftp.has_value()) << ftp.error().display();
  auto out = run_sync(gamma_send_value(routes::kSports, *ftp));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), core::CoreError::Kind::Network) << out.error().display();
  EXPECT_EQ(ftp->semaphore()->available(), 4u);
  auto ping = run_sync(gamma_ping_status(*ftp));
  ASSERT_FALSE(ping.has_value());
  EXPECT_EQ(ping.error().kind(), core::CoreError::Kind::Network) << ping.error().display();

  // A base that cannot take a path fails every call before anything is sent.
  auto mail = new_gamma_client(GammaConfig{.base_url = "mailto:x"});
  ASSERT_TRUE(mail.has_value()) << mail.error().display();
  auto joined = run_sync(gamma_send_value(routes::kSports, *mail));
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().display(), "URL error: relative URL with a cannot-be-a-base base");
  auto ping_joined = run_sync(gamma_ping_status(*mail));
  ASSERT_FALSE(ping_joined.has_value());
  EXPECT_EQ(ping_joined.error().display(), "URL error: relative URL with a cannot-be-a-base base");
  EXPECT_EQ(mail->semaphore()->available(), 4u);
}

// ---- error answers -------------------------------------------------------------

struct ErrorCase {
  const char* name;
  int status;
  std::string body;
  core::CoreError::Kind kind;
  const char* display;
};

class GammaErrorAnswer : public GammaPipeline, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(GammaErrorAnswer, BecomesTheCoreErrorAfterOneRequest) {
  const ErrorCase& c = GetParam();
  server.script("/series/1", {{.status = c.status, .body = c.body}});
  auto out = run_sync(gamma_send(routes::kSeries, client, S("1"), N));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), c.kind);
  EXPECT_EQ(out.error().display(), c.display);
  EXPECT_EQ(server.requests("/series/1").size(), 1u);
  EXPECT_EQ(free_permits(), 4u);
  EXPECT_FALSE(client.rate_limiter()->pause_until().has_value());
}

using K = core::CoreError::Kind;
INSTANTIATE_TEST_SUITE_P(
    Statuses, GammaErrorAnswer,
    ::testing::Values(
        ErrorCase{"NotFound", 404, R"({"error":"no such series","message":"m"})", K::Api,
                  "API error: 404 - no such series"},
        ErrorCase{"MessageMember", 404, R"({"message":"gone"})", K::Api, "API error: 404 - gone"},
        ErrorCase{"ErrorNotAString", 500, R"({"error":5,"message":"m"})", K::Api,
                  R"(API error: 500 - {"error":5,"message":"m"})"},
        ErrorCase{"PlainText", 503, "down", K::Api, "API error: 503 - down"},
        ErrorCase{"BadRequest", 400, R"({"error":"bad limit"})", K::Validation,
                  "Validation error: bad limit"},
        ErrorCase{"Unauthorized", 401, "no", K::Authentication, "Authentication failed: no"},
        ErrorCase{"Forbidden", 403, "no", K::Authentication, "Authentication failed: no"},
        ErrorCase{"RequestTimeout", 408, "slow", K::Timeout, "Request timeout"},
        // Redirects are not followed: the 3xx itself is the answer.
        ErrorCase{"Redirect", 302, "moved", K::Api, "API error: 302 - moved"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GammaPipeline, BodyThatIsNotTheAnswerIsASerializationError) {
  struct Case {
    const char* body;
    const char* display;
  };
  const Case cases[] = {
      {"[]x", "Serialization error: trailing characters at line 1 column 3"},
      {"", "Serialization error: EOF while parsing a value at line 1 column 0"},
      {"null", "Serialization error: invalid type: null, expected a sequence at line 1 column 4"},
  };
  for (const Case& c : cases) {
    server.script("/teams", {{.status = 200, .body = c.body}});
    auto out = run_sync(gamma_send(routes::kTeams, client, N, N, N, N, N, N, N));
    ASSERT_FALSE(out.has_value()) << c.body;
    EXPECT_EQ(out.error().display(), c.display);
    auto value = run_sync(gamma_send_value(routes::kTeams, client, N, N, N, N, N, N, N));
    ASSERT_FALSE(value.has_value()) << c.body;
    EXPECT_EQ(value.error().display(), c.display);
  }
  EXPECT_EQ(free_permits(), 4u);
}

// ---- retries ---------------------------------------------------------------------

TEST_F(GammaPipeline, RetriesA429ThenDecodesAndPausesTheClient) {
  server.script("/markets/5/tags",
                {{.status = 429, .headers = {{"Retry-After", "0.01"}}, .body = "{}"},
                 {.status = 200, .body = std::string("[") + kTagBody + "]"}});
  auto out = run_sync(gamma_send(routes::kMarketTags, client, S("5")));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(out->front().label, "Politics");
  EXPECT_EQ(server.requests("/markets/5/tags").size(), 2u);
  EXPECT_TRUE(client.rate_limiter()->pause_until().has_value());
  EXPECT_EQ(free_permits(), 4u);
}

TEST_F(GammaPipeline, FourAttemptsAtMostThenTheLastAnswersError) {
  // The service's three retries, with short back-offs to keep the test quick.
  const auto quick = [&] {
    return *new_gamma_client(GammaConfig{.base_url = server.base(),
                                         .retry = core::RetryPolicy{1, 4, 3}});
  };
  const core::HttpClient limited_client = quick();
  server.script("/comments/1", {{.status = 429, .body = R"({"error":"slow down"})"}});
  auto limited = run_sync(gamma_send(routes::kComment, limited_client, S("1")));
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().display(), "Rate limit exceeded: slow down");
  EXPECT_EQ(server.requests("/comments/1").size(), 4u);
  EXPECT_TRUE(limited_client.rate_limiter()->pause_until().has_value());

  // 425 is retried the same way but pauses nobody.
  const core::HttpClient early_client = quick();
  server.script("/comments/2", {{.status = 425, .body = R"({"error":"too early"})"}});
  auto early = run_sync(gamma_send(routes::kComment, early_client, S("2")));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().display(), "API error: 425 - too early");
  EXPECT_EQ(server.requests("/comments/2").size(), 4u);
  EXPECT_FALSE(early_client.rate_limiter()->pause_until().has_value());
  EXPECT_EQ(early_client.semaphore()->available(), 4u);
}

TEST_F(GammaPipeline, CancelledCallGivesItsPermitBackAndDeliversNothing) {
  server.script("/sports", {{.status = 200, .delay = milliseconds(2000), .body = "[]"}});
  boost::asio::io_context io;
  const auto outcome =
      testing::run_and_cancel(io, gamma_send_value(routes::kSports, client), milliseconds(100));
  EXPECT_TRUE(outcome.completed);
  EXPECT_TRUE(outcome.aborted);
  EXPECT_FALSE(outcome.delivered);
  EXPECT_EQ(free_permits(), 4u);
}

// ---- health check -------------------------------------------------------------------

TEST_F(GammaPipeline, PingTimesOneGetOfStatus) {
  server.script("/status", {{.status = 200, .body = "not json at all"}});
  const auto t0 = std::chrono::steady_clock::now();
  auto ok = run_sync(gamma_ping_status(client));
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_GE(ok->count(), 0);
  EXPECT_LE(*ok, std::chrono::steady_clock::now() - t0);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/status");
  EXPECT_EQ(free_permits(), 4u);
}

struct PingCase {
  const char* name;
  int status;
  const char* display;  // nullptr: success
};

class GammaPingAnswer : public GammaPipeline, public ::testing::WithParamInterface<PingCase> {};

TEST_P(GammaPingAnswer, OneAttemptWhateverTheStatus) {
  const PingCase& c = GetParam();
  server.script("/status", {{.status = c.status,
                             .headers = {{"Retry-After", "0.01"}},
                             .body = R"({"error":"said no"})"}});
  auto out = run_sync(gamma_ping_status(client));
  if (c.display == nullptr) {
    EXPECT_TRUE(out.has_value()) << out.error().display();
  } else {
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().display(), c.display);
  }
  EXPECT_EQ(server.requests("/status").size(), 1u);
  // No pause after a 429: the client's next request leaves at once.
  EXPECT_FALSE(client.rate_limiter()->pause_until().has_value());
  EXPECT_EQ(free_permits(), 4u);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, GammaPingAnswer,
    ::testing::Values(PingCase{"Ok", 200, nullptr}, PingCase{"NoContent", 204, nullptr},
                      PingCase{"Last2xx", 299, nullptr},
                      PingCase{"Redirect", 300, "API error: 300 - said no"},
                      PingCase{"TooMany", 429, "Rate limit exceeded: said no"},
                      PingCase{"TooEarly", 425, "API error: 425 - said no"},
                      PingCase{"Unavailable", 503, "API error: 503 - said no"},
                      PingCase{"RequestTimeout", 408, "Request timeout"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GammaPipeline, PingReturnsOnceTheHeadHasArrived) {
  // The head promises a body that never comes; the ping does not wait for it.
  server.script("/status", {{.status = 200, .body = std::string(100, 'x'), .hold_body = true}});
  const auto t0 = std::chrono::steady_clock::now();
  auto ok = run_sync(gamma_ping_status(client));
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));  // timeout is 5 s
  EXPECT_EQ(free_permits(), 4u);
}

TEST_F(GammaPipeline, PingWaitsForAPermit) {
  server.script("/status", {{.status = 200}});
  std::vector<core::Permit> held;
  while (auto p = client.semaphore()->try_acquire()) held.push_back(std::move(*p));
  ASSERT_EQ(held.size(), 4u);

  boost::asio::io_context io;
  std::optional<std::expected<std::chrono::nanoseconds, core::CoreError>> out;
  boost::asio::co_spawn(io, gamma_ping_status(client), [&](std::exception_ptr, auto v) { out = v; });
  io.run_for(milliseconds(200));
  EXPECT_FALSE(out.has_value());
  EXPECT_EQ(server.request_count(), 0u);

  held.clear();
  io.restart();
  io.run();
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->has_value()) << out->error().display();
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(GammaPipeline, PingMeetsThePauseAndTheStatusQuotaOutsideItsTime) {
  server.script("/status", {{.status = 200}});
  // A pause set by an earlier 429 holds the ping back; the wait is not timed.
  client.rate_limiter()->raise_pause(std::chrono::steady_clock::now() + milliseconds(300));
  const auto t0 = std::chrono::steady_clock::now();
  auto first = run_sync(gamma_ping_status(client));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(300));
  EXPECT_LT(*first, milliseconds(300));

  // "/status" allows one request per 112,359,550 ns: the second waits.
  auto second = run_sync(gamma_ping_status(client));
  ASSERT_TRUE(second.has_value()) << second.error().display();
  const auto seen = server.requests("/status");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_GE(seen[0].at - t0, milliseconds(290));
  EXPECT_GE(seen[1].at - seen[0].at, milliseconds(100));
  EXPECT_LT(*second, milliseconds(100));
}

TEST_F(GammaPipeline, PingGoesToTheRootOfABaseUrlWithAPath) {
  auto based = *new_gamma_client(GammaConfig{.base_url = server.base() + "/base/v1/"});
  server.script("/status", {{.status = 200}});
  auto ok = run_sync(gamma_ping_status(based));
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(server.requests("/status").size(), 1u);
}

TEST_F(GammaPipeline, PingThatCannotConnectIsANetworkError) {
  std::string base;
  {
    testing::TestServer gone;  // a port that was just listening and is now closed
    base = gone.base();
  }
  auto closed = *new_gamma_client(GammaConfig{.base_url = base, .timeout_ms = 2000});
  auto out = run_sync(gamma_ping_status(closed));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), core::CoreError::Kind::Network);
  EXPECT_EQ(out.error().display().rfind("Network error: ", 0), 0u) << out.error().display();
  EXPECT_EQ(closed.semaphore()->available(), 4u);
}

}  // namespace
}  // namespace veltrane::gamma
