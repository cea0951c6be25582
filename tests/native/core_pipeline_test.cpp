// The send pipeline end to end against the scripted loopback server.
#include <gtest/gtest.h>

#include <cstdio>

#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/runtime.hpp"
#include "core/send.hpp"
#include "core/threads.hpp"
#include "core_dropping.hpp"
#include "core_test_server.hpp"
#include "core_test_util.hpp"
#include "json/reader.hpp"

namespace veltrane::core {
namespace {

using namespace std::chrono_literals;
using testing::Received;
using testing::Reply;
using testing::run_sync;
using testing::TestServer;
using Result = std::expected<json::Value, CoreError>;

// Short back-off so that retries do not slow the suite down.
constexpr RetryPolicy kFast{10, 100, 3};

HttpClient make_client(const std::string& base, ClientConfig cfg = {}) {
  cfg.base_url = base;
  if (cfg.retry == RetryPolicy{}) cfg.retry = kFast;
  auto c = http_client_new(std::move(cfg));
  EXPECT_TRUE(c.has_value());
  return *c;
}

auto decode_value = [](std::string_view text) { return json::from_text<json::Value>(text); };
auto core_errors = [](Response&& answer) { return core_error_from_response(std::move(answer)); };

boost::asio::awaitable<Result> fetch(Request r) { co_return co_await send_request(std::move(r), decode_value, core_errors); }

Result get(const HttpClient& c, std::string path) { return run_sync(fetch(Request(c, std::move(path)))); }

std::string error_text(const Result& r) { return r ? std::string("<ok>") : r.error().display(); }

class Pipeline : public ::testing::Test {
 protected:
  TestServer server;
};

TEST_F(Pipeline, SendsAGetWithTheQueryAndDecodes) {
  server.script("/tags", {{.body = R"([{"id":"1"}])"}});
  auto client = make_client(server.url("/api/v1?k=v"));
  Request r = request_push_u32(Request(client, "/tags"), "limit", 10);
  r = request_push_each(std::move(r), "slug", {"a b", "c&d"});
  Result out = run_sync(fetch(std::move(r)));
  ASSERT_TRUE(out.has_value()) << error_text(out);
  EXPECT_EQ(out->as_array().size(), 1u);

  auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/tags?limit=10&slug=a+b&slug=c%26d");
  // No header of our own: no User-Agent, no compression asked, no Expect.
  EXPECT_FALSE(log[0].has_header("User-Agent"));
  EXPECT_FALSE(log[0].has_header("Accept-Encoding"));
  EXPECT_FALSE(log[0].has_header("Expect"));
  EXPECT_FALSE(log[0].has_header("Content-Type"));
}

TEST_F(Pipeline, A429IsRetriedThreeTimesThenBecomesTheError) {
  server.script("/busy", {{.status = 429, .body = R"({"error":"slow down"})"}});
  Result out = get(make_client(server.base()), "/busy");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), CoreError(CoreError::RateLimit{"slow down"}));
  EXPECT_EQ(server.requests("/busy").size(), 4u);
}

TEST_F(Pipeline, OtherErrorStatusesAreNotRetried) {
  struct Case {
    int status;
    std::string body;
    CoreError expected;
  };
  const std::vector<Case> cases = {
      {503, "unavailable", CoreError::Api{503, "unavailable"}},
      {500, R"({"message":"boom"})", CoreError::Api{500, "boom"}},
      {400, R"({"error":"bad limit"})", CoreError::Validation{"bad limit"}},
      {408, "late", CoreError::Timeout{}},
  };
  for (const auto& c : cases) {
    const std::string path = "/s" + std::to_string(c.status);
    server.script(path, {{.status = c.status, .body = c.body}});
    Result out = get(make_client(server.base()), path);
    ASSERT_FALSE(out.has_value()) << c.status;
    EXPECT_EQ(out.error(), c.expected) << out.error().debug();
    EXPECT_EQ(server.requests(path).size(), 1u);
  }
}

TEST_F(Pipeline, A425IsRetriedWithoutSettingThePause) {
  auto limiter = RateLimiter::create(100000, 10s, {});
  server.script("/early", {{.status = 425}, {.body = "1"}});
  ClientConfig cfg;
  cfg.rate_limiter = limiter;
  Result out = get(make_client(server.base(), cfg), "/early");
  ASSERT_TRUE(out.has_value()) << error_text(out);
  EXPECT_EQ(server.requests("/early").size(), 2u);
  EXPECT_FALSE(limiter->pause_until().has_value());
}

TEST_F(Pipeline, RetryAfterSetsTheDelayAndThePause) {
  auto limiter = RateLimiter::create(100000, 10s, {});
  server.script("/ra", {{.status = 429, .headers = {{"Retry-After", "0.3"}}}, {.body = "true"}});
  ClientConfig cfg;
  cfg.rate_limiter = limiter;
  cfg.retry = RetryPolicy{10, 10000, 3};
  Result out = get(make_client(server.base(), cfg), "/ra");
  ASSERT_TRUE(out.has_value()) << error_text(out);
  auto log = server.requests("/ra");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_GE(log[1].at - log[0].at, 300ms);
  ASSERT_TRUE(limiter->pause_until().has_value());
}

TEST_F(Pipeline, AnUnreadableRetryAfterIsIgnored) {
  server.script("/odd", {{.status = 429, .headers = {{"Retry-After", "5\x80"}}}, {.body = "1"}});
  const auto t0 = Clock::now();
  Result out = get(make_client(server.base()), "/odd");
  ASSERT_TRUE(out.has_value()) << error_text(out);
  EXPECT_LT(Clock::now() - t0, 2s);
}

TEST_F(Pipeline, ThePauseAfter429HoldsEveryCopyOfTheClient) {
  auto limiter = RateLimiter::create(100000, 10s, {});
  ClientConfig cfg;
  cfg.rate_limiter = limiter;
  cfg.retry = RetryPolicy{10, 10000, 0};  // no retries: the 429 ends the call
  auto a = make_client(server.base(), cfg);
  auto b = http_client_with_base_url(a, server.url("/other"));
  ASSERT_TRUE(b.has_value());
  server.script("/limited", {{.status = 429, .headers = {{"Retry-After", "0.4"}}}});
  server.script("/free", {{.body = "1"}});

  Result first = get(a, "/limited");
  EXPECT_EQ(first.error().kind(), CoreError::Kind::RateLimit);
  Result second = get(*b, "/free");
  ASSERT_TRUE(second.has_value()) << error_text(second);
  EXPECT_GE(server.requests("/free")[0].at - server.requests("/limited")[0].at, 390ms);
}

TEST_F(Pipeline, ThePermitIsGivenBackWhileSleeping) {
  server.script("/slow425", {{.status = 425, .headers = {{"Retry-After", "0.5"}}}, {.body = "1"}});
  server.script("/fast", {{.body = "2"}});
  ClientConfig cfg;
  cfg.max_concurrent = 1;
  cfg.retry = RetryPolicy{10, 10000, 3};
  auto client = make_client(server.base(), cfg);

  boost::asio::io_context io;
  Result a, b;
  boost::asio::co_spawn(io, fetch(Request(client, "/slow425")), [&](std::exception_ptr, Result r) { a = r; });
  boost::asio::co_spawn(
      io,
      [](HttpClient c, TestServer* s) -> boost::asio::awaitable<Result> {
        // Start once the first call has had its 425 and is asleep.
        while (s->requests("/slow425").empty()) co_await sleep_for(5ms);
        co_await sleep_for(50ms);
        co_return co_await fetch(Request(c, "/fast"));
      }(client, &server),
      [&](std::exception_ptr, Result r) { b = r; });
  io.run();
  ASSERT_TRUE(a.has_value()) << error_text(a);
  ASSERT_TRUE(b.has_value()) << error_text(b);
  auto log = server.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].path(), "/slow425");
  EXPECT_EQ(log[1].path(), "/fast");
  EXPECT_EQ(log[2].path(), "/slow425");
  EXPECT_EQ(client.semaphore()->available(), 1u);
}

TEST_F(Pipeline, ARedirectIsTheAnswer) {
  server.script("/moved", {{.status = 302, .headers = {{"Location", "/elsewhere"}}, .body = "moved"}});
  Result out = get(make_client(server.base()), "/moved");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), CoreError(CoreError::Api{302, "moved"}));
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(Pipeline, TheWholeRequestTimeoutIsANetworkError) {
  server.script("/hang", {{.delay = 3s, .body = "1"}});
  ClientConfig cfg;
  cfg.timeout_ms = 300;
  const auto t0 = Clock::now();
  Result out = get(make_client(server.base(), cfg), "/hang");
  const auto took = Clock::now() - t0;
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(), "Network error: error sending request for url (" + server.url("/hang") + ")");
  EXPECT_TRUE(out.error().get_if<CoreError::Network>()->error.timed_out());
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 2s);
  // libcurl's words, the time counted from the exchange's start (not from
  // its last attempt, which began once the connection was made).
  const std::string& detail = out.error().get_if<CoreError::Network>()->error.detail;
  long ms = 0;
  ASSERT_EQ(std::sscanf(detail.c_str(), "Operation timed out after %ld milliseconds", &ms), 1) << detail;
  EXPECT_GE(ms, 290) << detail;
}

// A call whose exchange thread was busy when it was handed over: its first
// attempt begins after its time-out has run out, and the call ends then.
// The time its words tell counts from the exchange's start, as its
// time-out does, never "after 0 milliseconds".
TEST_F(Pipeline, ATimeOutToldAfterTheExchangeThreadKeptTheCallWaitingCountsFromItsStart) {
  testing::Dropping dropping("127.0.0.1", 0);
  ASSERT_TRUE(dropping.full());
  ClientConfig cfg;
  cfg.timeout_ms = 300;
  HttpClient client = make_client("http://127.0.0.1:" + std::to_string(dropping.port()), cfg);
  // Every exchange thread busy for longer than the time-out.
  (void)next_exchange_executor();  // started
  std::vector<std::future<void>> busy;
  for (std::size_t i = 0; i < exchange_thread_count(); ++i) {
    auto done = std::make_shared<std::promise<void>>();
    busy.push_back(done->get_future());
    post_to_exchange(next_exchange_executor(), [done] {
      std::this_thread::sleep_for(450ms);
      done->set_value();
    });
  }
  const auto t0 = Clock::now();
  Result out = get(client, "/x");
  const auto took = Clock::now() - t0;
  for (auto& b : busy) b.wait();
  ASSERT_FALSE(out.has_value());
  ASSERT_NE(out.error().get_if<CoreError::Network>(), nullptr) << error_text(out);
  const HttpError& error = out.error().get_if<CoreError::Network>()->error;
  EXPECT_TRUE(error.timed_out()) << error.debug();
  long ms = -1;
  ASSERT_EQ(std::sscanf(error.detail.c_str(), "%*s timed out after %ld milliseconds", &ms), 1) << error.debug();
  EXPECT_GE(ms, 290) << error.debug();
  EXPECT_LE(ms, std::chrono::duration_cast<std::chrono::milliseconds>(took).count() + 1) << error.debug();
}

// An error answer whose body breaks off (the connection closes, or the
// whole-request timeout runs out while it streams) is still the error of its
// status, with the empty body; a 2xx body that breaks off is a network error.
TEST_F(Pipeline, AnAnswerWhoseBodyBreaksOff) {
  struct Case {
    const char* path;
    Reply reply;
    std::optional<CoreError> expected;  // none: the network error of an unread body
  };
  const std::string body = R"({"error":"this message never arrives whole"})";
  const std::vector<Case> cases = {
      {"/cut503", {.status = 503, .body = body, .cut_body = true}, CoreError::Api{503, ""}},
      {"/held503", {.status = 503, .body = body, .hold_body = true}, CoreError::Api{503, ""}},
      {"/cut404", {.status = 404, .body = body, .cut_body = true}, CoreError::Api{404, ""}},
      {"/cut302", {.status = 302, .body = body, .cut_body = true}, CoreError::Api{302, ""}},
      {"/cut400", {.status = 400, .body = body, .cut_body = true}, CoreError::Validation{""}},
      {"/cut403", {.status = 403, .body = body, .cut_body = true}, CoreError::Authentication{""}},
      {"/held408", {.status = 408, .body = body, .hold_body = true}, CoreError::Timeout{}},
      {"/cut200", {.body = body, .cut_body = true}, std::nullopt},
      {"/held200", {.body = body, .hold_body = true}, std::nullopt},
  };
  ClientConfig cfg;
  cfg.timeout_ms = 300;
  auto client = make_client(server.base(), cfg);
  for (const auto& c : cases) {
    server.script(c.path, {c.reply});
    Result out = get(client, c.path);
    ASSERT_FALSE(out.has_value()) << c.path;
    EXPECT_EQ(server.requests(c.path).size(), 1u) << c.path;
    if (c.expected) {
      EXPECT_EQ(out.error(), *c.expected) << c.path << ": " << out.error().debug();
      continue;
    }
    EXPECT_EQ(out.error().display(),
              "Network error: error reading response body for url (" + server.url(c.path) + ")");
    EXPECT_EQ(out.error().get_if<CoreError::Network>()->error.timed_out(), c.reply.hold_body) << c.path;
  }
}

TEST_F(Pipeline, A429WhoseBodyBreaksOffIsRetriedAfterItsRetryAfter) {
  auto limiter = RateLimiter::create(100000, 10s, {});
  server.script("/ra", {{.status = 429, .headers = {{"Retry-After", "0.3"}}, .body = "slow down", .cut_body = true},
                        {.body = "true"}});
  ClientConfig cfg;
  cfg.rate_limiter = limiter;
  cfg.retry = RetryPolicy{10, 10000, 3};
  Result out = get(make_client(server.base(), cfg), "/ra");
  ASSERT_TRUE(out.has_value()) << error_text(out);
  auto log = server.requests("/ra");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_GE(log[1].at - log[0].at, 300ms);
  EXPECT_TRUE(limiter->pause_until().has_value());
}

TEST_F(Pipeline, AZeroTimeoutFailsEveryRequestAtOnce) {
  server.script("/x", {{.body = "1"}});
  ClientConfig cfg;
  cfg.timeout_ms = 0;
  Result out = get(make_client(server.base(), cfg), "/x");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), CoreError::Kind::Network);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Pipeline, TransportFailures) {
  server.script("/drop", {{.drop = true}});
  Result dropped = get(make_client(server.base()), "/drop");
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().display(), "Network error: error sending request for url (" + server.url("/drop") + ")");

  // Credentials in the URL never reach the error text.
  Result refused = get(make_client("http://user:secret@127.0.0.1:1"), "/tags");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Network error: error sending request for url (http://127.0.0.1:1/tags)");

  // Only http and https are fetched.
  Result ftp = get(make_client("ftp://127.0.0.1:1/"), "/tags");
  ASSERT_FALSE(ftp.has_value());
  EXPECT_EQ(ftp.error().display(), "Network error: builder error for url (ftp://127.0.0.1:1/tags)");
}

TEST_F(Pipeline, BodiesAreDecodedStrictly) {
  struct Case {
    std::string body;
    std::optional<std::string> error;  // none = success
  };
  const std::vector<Case> cases = {
      {"{\"a\":1} \n\r\t", std::nullopt},
      {"{\"a\":1} x", "Serialization error: trailing characters at line 1 column 9"},
      {"", "Serialization error: EOF while parsing a value at line 1 column 0"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string path = "/body" + std::to_string(i++);
    server.script(path, {{.body = c.body}});
    Result out = get(make_client(server.base()), path);
    if (!c.error) {
      EXPECT_TRUE(out.has_value()) << error_text(out);
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().display(), *c.error);
    }
  }
}

TEST_F(Pipeline, InvalidUtf8BecomesTheReplacementCharacter) {
  server.script("/bytes", {{.body = "[\"a\xFF" "b\"]"}});
  Result out = get(make_client(server.base()), "/bytes");
  ASSERT_TRUE(out.has_value()) << error_text(out);
  EXPECT_EQ(out->as_array()[0].as_string(), "a\xEF\xBF\xBD" "b");

  server.script("/badjson", {{.status = 400, .body = "{\"error\":\"x\xFE\"}"}});
  Result err = get(make_client(server.base()), "/badjson");
  EXPECT_EQ(err.error(), CoreError(CoreError::Validation{"x\xEF\xBF\xBD"}));
}

TEST_F(Pipeline, ConnectionsAreReusedAcrossRequestsAndCopies) {
  server.script("/r", {{.body = "1"}});
  auto client = make_client(server.base());
  auto copy = http_client_with_base_url(client, server.url("/other"));
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(get(i % 2 ? client : *copy, "/r").has_value());
  }
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(Pipeline, APoolSizeOfZeroKeepsNoIdleConnection) {
  server.script("/r", {{.body = "1"}});
  ClientConfig cfg;
  cfg.pool_size = 0;
  auto client = make_client(server.base(), cfg);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(get(client, "/r").has_value());
  EXPECT_EQ(server.connections(), 3u);
}

// A call as a blocking twin makes it: on the caller's own context, where
// the transfer runs on a pool lent to it.
Result blocking_get(const HttpClient& c, std::string path) {
  boost::asio::io_context& io = caller_context();
  io.restart();
  std::optional<Result> out;
  boost::asio::co_spawn(io, fetch(Request(c, std::move(path))), [&](std::exception_ptr, Result r) { out = std::move(r); });
  CallerScope scope;
  io.run();
  return out ? std::move(*out) : Result(std::unexpected(CoreError(CoreError::Validation{"no outcome"})));
}

// `threads` blocking calls at once on `client`, each on a thread of its own.
int blocking_burst(const HttpClient& client, int threads) {
  std::atomic<int> ok{0}, waiting{threads};
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i)
    ts.emplace_back([&] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      ok += blocking_get(client, "/slow").has_value();
    });
  for (auto& t : ts) t.join();
  return ok.load();
}

TEST_F(Pipeline, BlockingCallsReuseTheirOwnClientsPoolsOnlyAndTheyWaitForItBetweenRounds) {
  // Each burst's calls must all be in flight at once, or a late one takes
  // the connection an early one has given back: the answer waits long
  // enough for the slowest thread's first call (its multi handle made)
  // under a sanitizer on a busy machine.
  server.script("/slow", {{.delay = 1000ms, .body = "1"}});
  std::vector<HttpClient> clients{make_client(server.base()), make_client(server.base())};
  ASSERT_EQ(blocking_burst(clients[0], 8), 8);
  EXPECT_EQ(server.connections(), 8u);
  // A client of the very same settings makes connections of its own.
  ASSERT_EQ(blocking_burst(clients[1], 8), 8);
  EXPECT_EQ(server.connections(), 16u);
  // Idle for 3 s with no call at all, as a program polling now and then:
  // every pool of each client still waits for it.
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(blocking_burst(clients[1], 8), 8);
  ASSERT_EQ(blocking_burst(clients[0], 8), 8);
  EXPECT_EQ(server.connections(), 16u);
  // A new client never finds the pools of clients that went.
  clients.clear();
  ASSERT_EQ(blocking_burst(make_client(server.base()), 8), 8);
  EXPECT_EQ(server.connections(), 24u);
}

TEST_F(Pipeline, ManyRequestsInFlightOnOneThread) {
  server.script("/wait", {{.delay = 300ms, .body = "1"}});
  auto client = make_client(server.base(), ClientConfig{.pool_size = 64});  // keeps every connection of a round
  boost::asio::io_context io;  // one thread runs every call
  int ok = 0;
  const auto t0 = Clock::now();
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 64; ++i)
      boost::asio::co_spawn(io, fetch(Request(client, "/wait")), [&](std::exception_ptr, Result r) { ok += r.has_value(); });
    io.run();
    io.restart();
  }
  EXPECT_EQ(ok, 128);
  EXPECT_LT(Clock::now() - t0, 5s);      // far below 128 x 300 ms in sequence
  EXPECT_LE(server.connections(), 64u);  // the second round reused the first round's connections
}

// At most `pool_size` connections wait idle for a client: a round of
// calls beyond it opens what the last round could not keep.
TEST_F(Pipeline, APoolKeepsAtMostItsSizeIdle) {
  server.script("/wait", {{.delay = 200ms, .body = "1"}});
  auto client = make_client(server.base(), ClientConfig{.pool_size = 3});
  boost::asio::io_context io;
  int ok = 0;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 8; ++i)
      boost::asio::co_spawn(io, fetch(Request(client, "/wait")), [&](std::exception_ptr, Result r) { ok += r.has_value(); });
    io.run();
    io.restart();
  }
  EXPECT_EQ(ok, 16);
  EXPECT_EQ(server.connections(), 8u + 5u);  // 3 kept from the first round, 5 new
}

TEST_F(Pipeline, MaxConcurrentLimitsRequestsInFlight) {
  server.script("/wait", {{.delay = 150ms, .body = "1"}});
  ClientConfig cfg;
  cfg.max_concurrent = 4;
  auto client = make_client(server.base(), cfg);
  boost::asio::io_context io;
  for (int i = 0; i < 5; ++i) boost::asio::co_spawn(io, fetch(Request(client, "/wait")), boost::asio::detached);
  io.run();
  auto log = server.requests("/wait");
  ASSERT_EQ(log.size(), 5u);
  std::sort(log.begin(), log.end(), [](const Received& x, const Received& y) { return x.at < y.at; });
  EXPECT_LT(log[3].at - log[0].at, 150ms);  // four in flight before the first could be answered
  EXPECT_GE(log[4].at - log[0].at, 140ms);  // the fifth waited for a permit
}

TEST_F(Pipeline, CancellingWhileInFlightFreesThePermitAndDeliversNothing) {
  server.script("/hang", {{.delay = 5s, .body = "1"}});
  server.script("/next", {{.body = "2"}});
  ClientConfig cfg;
  cfg.max_concurrent = 1;
  auto client = make_client(server.base(), cfg);

  boost::asio::io_context io;
  auto outcome = testing::run_and_cancel(io, fetch(Request(client, "/hang")), 200ms);
  EXPECT_TRUE(outcome.completed);
  EXPECT_TRUE(outcome.aborted);
  EXPECT_FALSE(outcome.delivered);
  EXPECT_LT(outcome.took, 1s);
  EXPECT_EQ(client.semaphore()->available(), 1u);
  EXPECT_EQ(server.requests("/hang").size(), 1u);

  const auto t0 = Clock::now();
  ASSERT_TRUE(get(client, "/next").has_value());
  EXPECT_LT(Clock::now() - t0, 1s);
}

TEST_F(Pipeline, CancellingAtEachWaitReleasesThePermit) {
  // A route rule whose only cell is spent, so a call waits on it while
  // holding the permit; and a second call queued for the permit.
  auto spent = window_limiter_new(1, 10s);
  spent->limiter.try_acquire();
  auto limiter = RateLimiter::create(100000, 10s, {RouteRule{"/limited", false, std::nullopt, {spent}}});
  server.script("/free", {{.body = "1"}});
  ClientConfig cfg;
  cfg.max_concurrent = 1;
  cfg.rate_limiter = limiter;
  auto client = make_client(server.base(), cfg);

  boost::asio::io_context io;
  auto in_rate_wait = testing::run_and_cancel(io, fetch(Request(client, "/limited")), 100ms);
  EXPECT_TRUE(in_rate_wait.aborted);
  EXPECT_EQ(client.semaphore()->available(), 1u);

  // Queued for the permit behind a holder, then cancelled: it leaves the queue.
  auto holder = client.semaphore()->try_acquire();
  ASSERT_TRUE(holder.has_value());
  io.restart();
  auto in_queue = testing::run_and_cancel(io, fetch(Request(client, "/free")), 100ms);
  EXPECT_TRUE(in_queue.aborted);
  EXPECT_EQ(client.semaphore()->waiting(), 0u);
  holder->release();
  EXPECT_EQ(client.semaphore()->available(), 1u);
  EXPECT_EQ(server.request_count(), 0u);

  // Cancelled while sleeping between attempts.
  server.script("/again", {{.status = 429, .headers = {{"Retry-After", "5"}}}});
  ClientConfig slow;
  slow.max_concurrent = 1;
  slow.retry = RetryPolicy{10, 10000, 3};
  auto sleeper = make_client(server.base(), slow);
  io.restart();
  auto in_sleep = testing::run_and_cancel(io, fetch(Request(sleeper, "/again")), 300ms);
  EXPECT_TRUE(in_sleep.aborted);
  EXPECT_EQ(server.requests("/again").size(), 1u);
  EXPECT_EQ(sleeper.semaphore()->available(), 1u);
}

TEST_F(Pipeline, HealthCheckIsOneTimedAttempt) {
  auto limiter = RateLimiter::create(100000, 10s, {});
  ClientConfig cfg;
  cfg.rate_limiter = limiter;
  auto client = make_client(server.base(), cfg);
  server.script("/ok", {{.delay = 50ms, .body = "not json at all"}});
  auto ok = run_sync(send_health_check(Request(client, "/ok"), core_errors));
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_GE(*ok, 50ms);

  server.script("/busy", {{.status = 429, .body = "busy"}});
  auto busy = run_sync(send_health_check(Request(client, "/busy"), core_errors));
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), CoreError(CoreError::RateLimit{"busy"}));
  EXPECT_EQ(server.requests("/busy").size(), 1u);
  EXPECT_FALSE(limiter->pause_until().has_value());

  // An error answer whose body breaks off is still its status's error.
  server.script("/down", {{.status = 503, .body = "unavailable", .cut_body = true}});
  auto down = run_sync(send_health_check(Request(client, "/down"), core_errors));
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error(), CoreError(CoreError::Api{503, ""}));
}

TEST_F(Pipeline, ExchangeSendsMethodBodyAndHeaders) {
  server.script("/calc", {{.body = "{}"}});
  auto client = make_client(server.base());
  auto send = [&](HttpRequest req) {
    return run_sync([](HttpClient c, HttpRequest r) -> boost::asio::awaitable<ExchangeResult> {
      co_return co_await exchange(c, std::move(r));
    }(client, std::move(req)));
  };
  auto posted = send(HttpRequest{Method::Post, server.url("/calc"),
                                 {{"Content-Type", "application/json"}, {"X-Sig", "abc"}}, R"({"a":1})"});
  ASSERT_TRUE(posted.has_value());
  EXPECT_EQ(posted->status, 200);
  auto bare = send(HttpRequest{Method::Post, server.url("/calc"), {}, std::nullopt});
  ASSERT_TRUE(bare.has_value());

  auto log = server.requests("/calc");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].body, R"({"a":1})");
  EXPECT_EQ(log[0].header("content-type"), "application/json");
  EXPECT_EQ(log[0].header("x-sig"), "abc");
  EXPECT_FALSE(log[0].has_header("Expect"));
  EXPECT_EQ(log[1].body, "");
  EXPECT_FALSE(log[1].has_header("Content-Type"));
}

TEST_F(Pipeline, HeadersOfTheAnswerAreReadable) {
  server.script("/h", {{.headers = {{"Retry-After", "  7 "}, {"X-Two", "a"}, {"x-two", "b"}}, .body = "1"}});
  auto client = make_client(server.base());
  auto answer = run_sync([](HttpClient c, std::string url) -> boost::asio::awaitable<ExchangeResult> {
    // A named request: g++ 12 destroys brace-initialised temporaries of a
    // co_await expression twice.
    HttpRequest req{Method::Get, url, {}, std::nullopt};
    co_return co_await exchange(c, std::move(req));
  }(client, server.url("/h")));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(get_retry_after_header(answer->headers), "7");
  EXPECT_EQ(answer->headers.get("x-TWO"), "a");
  EXPECT_FALSE(answer->headers.get("missing").has_value());
}

// A call started the way an awaited call from an event loop is: when the
// client's exchange thread sleeps, its first steps run on the calling thread
// (start_here) and the transfer is handed to the pool from there; otherwise
// it is posted. The outcome arrives through the promise.
std::atomic<int> g_started_here{0};
std::future<Result> start_call(const HttpClient& client, std::string path, int token) {
  auto done = std::make_shared<std::promise<Result>>();
  std::future<Result> out = done->get_future();
  auto handler = [done](std::exception_ptr e, Result r) {
    if (e) r = std::unexpected(CoreError(CoreError::Validation{"request task failed"}));
    done->set_value(std::move(r));
  };
  const boost::asio::any_io_executor ex = client.transport()->executor();
  static int tokens[64];
  const void* key = &tokens[token % 64];
  if (exchange_idle(ex)) {
    StartingHere here(key);
    ++g_started_here;
    boost::asio::co_spawn(start_here(ex, key), fetch(Request(client, std::move(path))), handler);
  } else {
    boost::asio::co_spawn(ex, fetch(Request(client, std::move(path))), handler);
  }
  return out;
}

TEST_F(Pipeline, CallsStartedOnTheirCallersThreadsGetTheirOwnAnswers) {
  // Threads calling one at a time, over one shared client and clients of
  // their own: the pool is driven now by a caller, now by the exchange
  // thread, and every answer reaches the call that asked for it.
  constexpr int kThreads = 6, kCalls = 40;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kCalls; ++i) {
      const std::string id = std::to_string(t) + "-" + std::to_string(i);
      server.script("/e/" + id, {{.delay = std::chrono::milliseconds(i % 3), .body = "\"" + id + "\""}});
    }
  auto shared = make_client(server.base());
  const int here_before = g_started_here.load();
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      auto own = make_client(server.base());
      for (int i = 0; i < kCalls; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        Result r = start_call(i % 2 ? shared : own, "/e/" + id, t).get();
        if (!r) ++failed;
        else if (r->as_string() != id) ++wrong;
        if (i % 5 == 0) std::this_thread::sleep_for(2ms);  // let the exchange thread fall asleep
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(g_started_here.load(), here_before);  // both ways were taken
  EXPECT_LT(g_started_here.load() - here_before, kThreads * kCalls);
}

TEST_F(Pipeline, TheTimeoutOfACallStartedOnItsCallersThreadFires) {
  server.script("/hang", {{.delay = 3s, .body = "1"}});
  ClientConfig cfg;
  cfg.timeout_ms = 300;
  auto client = make_client(server.base(), cfg);
  server.script("/warm", {{.body = "1"}});
  ASSERT_TRUE(get(client, "/warm").has_value());
  for (int i = 0; i < 100 && !exchange_idle(client.transport()->executor()); ++i) std::this_thread::sleep_for(5ms);
  const int here_before = g_started_here.load();
  const auto t0 = Clock::now();
  Result out = start_call(client, "/hang", 0).get();
  EXPECT_EQ(g_started_here.load(), here_before + 1);
  const auto took = Clock::now() - t0;
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().get_if<CoreError::Network>()->error.timed_out());
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 2s);
}

TEST_F(Pipeline, ACallQueuedForTheExchangeThreadIsNotOvertakenByOneStartedHere) {
  // Work queued for a sleeping exchange thread clears its idle mark at
  // once: a call made after it is queued behind it, not started here.
  server.script("/one", {{.body = "1"}});
  auto client = make_client(server.base());
  ASSERT_TRUE(get(client, "/one").has_value());
  const boost::asio::any_io_executor ex = client.transport()->executor();
  for (int i = 0; i < 200 && !exchange_idle(ex); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(exchange_idle(ex));
  std::promise<void> go;
  std::shared_future<void> release = go.get_future().share();
  post_to_exchange(ex, [release] { release.wait(); });
  EXPECT_FALSE(exchange_idle(ex));
  const int here_before = g_started_here.load();
  std::future<Result> queued = start_call(client, "/one", 1);
  EXPECT_EQ(g_started_here.load(), here_before);
  go.set_value();
  Result out = queued.get();
  EXPECT_TRUE(out.has_value()) << error_text(out);
}

TEST(Runtime, CancellationsRaceCompletionsAcrossWorkers) {
  // Calls on two workers, half of them cancelled at varying moments (queued
  // for a permit, in flight, or already answered): every call ends exactly
  // once and every permit comes back.
  TestServer server;
  server.script("/r", {{.delay = 2ms, .body = "1"}});
  ClientConfig cfg;
  cfg.max_concurrent = 8;
  auto client = make_client(server.base(), cfg);
  Runtime rt(2);
  constexpr int kCalls = 400;
  std::atomic<int> finished{0}, delivered{0};
  std::promise<void> all_done;
  std::vector<std::unique_ptr<boost::asio::cancellation_signal>> signals;
  for (int i = 0; i < kCalls; ++i) signals.push_back(std::make_unique<boost::asio::cancellation_signal>());
  std::vector<boost::asio::strand<boost::asio::any_io_executor>> strands;
  for (int i = 0; i < kCalls; ++i) {
    strands.push_back(boost::asio::make_strand(rt.executor()));
    boost::asio::co_spawn(strands[i], fetch(Request(client, "/r")),
                          boost::asio::bind_cancellation_slot(signals[i]->slot(), [&](std::exception_ptr e, Result) {
                            if (!e) ++delivered;
                            if (++finished == kCalls) all_done.set_value();
                          }));
    if (i % 2 == 0) {
      auto timer = std::make_shared<boost::asio::steady_timer>(strands[i], std::chrono::microseconds(97 * i % 5000));
      timer->async_wait([timer, sig = signals[i].get()](boost::system::error_code) {
        sig->emit(boost::asio::cancellation_type::terminal);
      });
    }
  }
  ASSERT_EQ(all_done.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(finished.load(), kCalls);
  EXPECT_GE(delivered.load(), kCalls / 2);
  // Completions are posted after the permit is handed on: wait for the pool to settle.
  for (int i = 0; i < 100 && client.semaphore()->available() != 8; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(client.semaphore()->available(), 8u);
  EXPECT_EQ(client.semaphore()->waiting(), 0u);
  rt.stop_and_join();
}

TEST(Runtime, HooksRunOnEveryWorkerAndStopIsIdempotent) {
  std::atomic<int> started{0}, stopped{0};
  {
    Runtime rt(2, {[&] { ++started; }, [&] { ++stopped; }});
    TestServer server;
    server.script("/x", {{.body = "[1,2]"}});
    auto client = make_client(server.base());
    std::promise<Result> done;
    boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), fetch(Request(client, "/x")),
                          [&](std::exception_ptr, Result r) { done.set_value(std::move(r)); });
    auto r = done.get_future().get();
    EXPECT_TRUE(r.has_value()) << error_text(r);
    rt.stop_and_join();
    rt.stop_and_join();
    EXPECT_EQ(started.load(), 2);
    EXPECT_EQ(stopped.load(), 2);
  }
  EXPECT_EQ(stopped.load(), 2);
}

}  // namespace
}  // namespace veltrane::core
