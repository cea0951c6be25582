// The catalogue health check against a scripted loopback server.
#include "gamma_pipeline_util.hpp"

namespace veltrane::gamma {
namespace {

using namespace pipeline_test;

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
  using std::chrono::steady_clock;
  server.script("/status", {{.status = 200}});
  // A pause set by an earlier 429 holds the ping back; the wait is not timed.
  const auto pause_end = steady_clock::now() + milliseconds(300);
  client.rate_limiter()->raise_pause(pause_end);
  auto first = run_sync(gamma_ping_status(client));
  const auto first_back = steady_clock::now();
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_GE(first_back, pause_end);
  EXPECT_LE(*first, first_back - pause_end);

  // "/status" admits one request per 112,359,550 ns, counted from the first
  // admission, which the pause put at pause_end or later: the second request
  // leaves one interval after pause_end at the earliest. Each receipt is
  // judged from that instant, fixed before the calls; the gap between the two
  // receipts says nothing, since the first may be received late.
  const auto interval = std::chrono::nanoseconds(112'359'550);
  auto second = run_sync(gamma_ping_status(client));
  const auto second_back = steady_clock::now();
  ASSERT_TRUE(second.has_value()) << second.error().display();
  const auto seen = server.requests("/status");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_GE(seen[0].at, pause_end);
  EXPECT_GE(seen[1].at, pause_end + interval);
  EXPECT_LE(*second, second_back - (pause_end + interval));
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
