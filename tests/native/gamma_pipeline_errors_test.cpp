// The catalogue send pipeline against a scripted loopback server: error
// answers, retries and cancellation.
#include "gamma_pipeline_util.hpp"

namespace veltrane::gamma {
namespace {

using namespace pipeline_test;

// ---- error answers -------------------------------------------------------------

struct ErrorCase {
  // Also the suffix of the generated test name, through the lambda passed to
  // INSTANTIATE_TEST_SUITE_P, so it must be unique and use only letters, digits and underscores.
  const char* name;
  int status;
  std::string body;
  core::CoreError::Kind kind;
  // The whole text of the error, prefix included, compared exactly.
  const char* display;
};

// Each case gets its own server and client from the fixture, so request counts, permits and the
// pause start fresh.
class GammaErrorAnswer : public GammaPipeline, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(GammaErrorAnswer, BecomesTheCoreErrorAfterOneRequest) {
  const ErrorCase& c = GetParam();
  server.script("/series/1", {{.status = c.status, .body = c.body}});
  auto out = run_sync(gamma_send(routes::kSeries, client, S("1"), N));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), c.kind);
  EXPECT_EQ(out.error().display(), c.display);
  // One request shows that none of these statuses is retried, not even 500 or 503.
  EXPECT_EQ(server.requests("/series/1").size(), 1u);
  // A fresh client has four permits, so four free ones mean the failed call gave its own back.
  EXPECT_EQ(free_permits(), 4u);
  EXPECT_FALSE(client.rate_limiter()->pause_until().has_value());
}

using K = core::CoreError::Kind;
// The message is the string member "error", else "message", else the body as it came.
// ErrorNotAString shows the limit of this: with "error" being 5, "message" is passed over and the
// whole body is shown. 400, 401, 403 and 408 have kinds of their own, and the timeout text drops
// the body.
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
  // Columns count the bytes read. In "[]x" the stray x is the third byte, an empty body fails at
  // column 0, and null is refused after its fourth byte.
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
    // The one-pass reading into a value must fail with the same text and position as the reading
    // into records.
    auto value = run_sync(gamma_send_value(routes::kTeams, client, N, N, N, N, N, N, N));
    ASSERT_FALSE(value.has_value()) << c.body;
    EXPECT_EQ(value.error().display(), c.display);
  }
  EXPECT_EQ(free_permits(), 4u);
}

// ---- retries ---------------------------------------------------------------------

TEST_F(GammaPipeline, RetriesA429ThenDecodesAndPausesTheClient) {
  // The answers are served in order: first the 429, then a list with one tag.
  server.script("/markets/5/tags",
                {{.status = 429, .headers = {{"Retry-After", "0.01"}}, .body = "{}"},
                 {.status = 200, .body = std::string("[") + kTagBody + "]"}});
  auto out = run_sync(gamma_send(routes::kMarketTags, client, S("5")));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(out->front().label, "Politics");
  EXPECT_EQ(server.requests("/markets/5/tags").size(), 2u);
  // The success that follows does not clear the pause: the limiter still holds the instant set by
  // the 429.
  EXPECT_TRUE(client.rate_limiter()->pause_until().has_value());
  EXPECT_EQ(free_permits(), 4u);
}

TEST_F(GammaPipeline, FourAttemptsAtMostThenTheLastAnswersError) {
  // The service's three retries, with short back-offs to keep the test quick.
  const auto quick = [&] {
    // Every call builds a separate client with its own limiter, so the pause raised by the 429
    // cannot show up in the later check on the 425 client.
    return *new_gamma_client(GammaConfig{.base_url = server.base(),
                                         .retry = core::RetryPolicy{1, 4, 3}});
  };
  const core::HttpClient limited_client = quick();
  // One scripted answer serves all four requests: the first attempt and three retries.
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
  // Asked of this client directly, since free_permits() reads the fixture's client, which sends
  // nothing in this test.
  EXPECT_EQ(early_client.semaphore()->available(), 4u);
}

TEST_F(GammaPipeline, CancelledCallGivesItsPermitBackAndDeliversNothing) {
  // The answer is due after 2000 ms and the cancel comes at 100 ms, well inside the client's 5000
  // ms timeout, so neither an answer nor a timeout can end the call first.
  server.script("/sports", {{.status = 200, .delay = milliseconds(2000), .body = "[]"}});
  boost::asio::io_context io;
  const auto outcome =
      testing::run_and_cancel(io, gamma_send_value(routes::kSports, client), milliseconds(100));
  EXPECT_TRUE(outcome.completed);
  EXPECT_TRUE(outcome.aborted);
  EXPECT_FALSE(outcome.delivered);
  EXPECT_EQ(free_permits(), 4u);
}

}  // namespace
}  // namespace veltrane::gamma
