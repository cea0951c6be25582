// The send pipeline's service hooks, request methods and method quotas,
// against the scripted loopback server.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/send.hpp"
#include "core_test_server.hpp"
#include "core_test_util.hpp"
#include "json/reader.hpp"

namespace veltrane::core {
namespace {

using namespace std::chrono_literals;
using testing::run_sync;
using testing::TestServer;

// Sets base_url and retry over whatever cfg holds, so a test can't choose its own retry policy
// here; the other fields pass through.
HttpClient make_client(const std::string& base, ClientConfig cfg = {}) {
  cfg.base_url = base;
  cfg.retry = RetryPolicy{10, 100, 3};
  auto c = http_client_new(std::move(cfg));
  EXPECT_TRUE(c.has_value());
  return *c;
}

// Records every hook call, with the permits free at that moment.
struct Journal {
  std::vector<std::string> events;
  std::shared_ptr<Semaphore> semaphore;
  // With a single permit, free=0 means the call still holds it and free=1 that it is back.
  void note(std::string what) { events.push_back(what + " free=" + std::to_string(semaphore->available())); }
};

// The test gives this object away to a send function; the shared_ptr keeps the notes reachable
// afterwards. Error prefixes tell the sources apart: "core: " for pipeline failures, "answer: "
// for an error answer, none for a hook's own refusal.
struct RecordingService {
  using Error = std::string;
  std::shared_ptr<Journal> journal;
  std::optional<std::string> refuse_before_send;
  std::optional<std::string> refuse_authentication;
  // Counts within one service object, so it runs on across the retries of a call and starts again
  // with the next service().
  int attempts = 0;

  Error from_core(CoreError error) { return "core: " + error.display(); }
  Error from_answer(Response&& answer) {
    journal->note("from_answer " + std::to_string(answer.status));
    return "answer: " + std::to_string(answer.status) + " " + answer.body;
  }
  boost::asio::awaitable<std::expected<void, Error>> before_send() {
    journal->note("before_send");
    if (refuse_before_send) co_return std::unexpected(*refuse_before_send);
    co_return std::expected<void, Error>();
  }
  std::expected<void, Error> authenticate(HttpRequest& attempt, const Request& request) {
    journal->note("authenticate " + std::string(method_name(request.method)) + " " + request.path);
    if (refuse_authentication) return std::unexpected(*refuse_authentication);
    // Goes on this attempt's HttpRequest, not on the Request behind all attempts, which is const
    // here.
    attempt.headers.emplace_back("X-Attempt", std::to_string(++attempts));
    return {};
  }
  void after_answer(const Headers& headers) {
    journal->note("after_answer " + std::string(headers.get("X-Seen").value_or("-")));
  }
};

// The members depend on their declaration order: client needs the server's port, and journal takes
// its semaphore from client.
class SendService : public ::testing::Test {
 protected:
  TestServer server;
  HttpClient client = [this] {
    ClientConfig cfg;
    cfg.max_concurrent = 1;
    return make_client(server.base(), cfg);
  }();
  std::shared_ptr<Journal> journal = std::make_shared<Journal>(Journal{{}, client.semaphore()});
  RecordingService service() const { return RecordingService{journal}; }
};

TEST_F(SendService, HooksRunOnEveryAttemptInOrder) {
  // 429 is retried, so the first answer reaches after_answer but not from_answer, and the caller
  // sees only the 200.
  server.script("/h", {{.status = 429, .headers = {{"X-Seen", "a"}}},
                       {.status = 200, .headers = {{"X-Seen", "b"}}, .body = "[1]"}});
  Request r(client, Method::Post, "/h");
  r.headers = {{"X-Own", "1"}};
  r.body = R"({"k":true})";
  auto decode = [j = journal](std::string_view text) {
    j->note("decode");
    return json::from_text<json::Value>(text);
  };
  auto out = run_sync(send_decoded(std::move(r), service(), decode));
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->as_array().size(), 1u);

  // The hooks run under the permit, and decode only after it is given back, so slow parsing holds
  // up no other request.
  const std::vector<std::string> expected = {
      "before_send free=0", "authenticate POST /h free=0", "after_answer a free=0",
      "before_send free=0", "authenticate POST /h free=0", "after_answer b free=0",
      "decode free=1"};
  EXPECT_EQ(journal->events, expected);

  const auto seen = server.requests("/h");
  ASSERT_EQ(seen.size(), 2u);
  // Both attempts have to carry the same body and headers. Content-Type is not among the headers
  // set above; the pipeline adds it.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].body, R"({"k":true})");
    EXPECT_EQ(seen[i].header("content-type"), "application/json");
    EXPECT_EQ(seen[i].header("X-Own"), "1");
    // header() returns the first match, so an X-Attempt left over from the first attempt would
    // show up as 1 on the second.
    EXPECT_EQ(seen[i].header("X-Attempt"), std::to_string(i + 1));
  }
}

TEST_F(SendService, AnErrorAnswerIsBuiltWhileThePermitIsHeld) {
  // 500 is not retried: the expected list has one round of hooks, then from_answer, which still
  // sees free=0.
  server.script("/e", {{.status = 500, .headers = {{"X-Seen", "e"}}, .body = "boom"}});
  auto out = run_sync(send_text(Request(client, "/e"), service()));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "answer: 500 boom");
  const std::vector<std::string> expected = {"before_send free=0", "authenticate GET /e free=0",
                                             "after_answer e free=0", "from_answer 500 free=0"};
  EXPECT_EQ(journal->events, expected);
  EXPECT_EQ(client.semaphore()->available(), 1u);
}

TEST_F(SendService, FailuresBeforeSendingEndTheCall) {
  struct Case {
    const char* name;
    Method method;
    bool refuse_before_send;
    bool refuse_authentication;
    std::string error;
    std::vector<std::string> events;
  };
  // Each row stops at a different point. A before_send refusal keeps authenticate from running;
  // Patch passes before_send but is turned down ahead of authenticate, by the pipeline, so its
  // error goes through from_core.
  const std::vector<Case> cases = {
      {"before_send", Method::Get, true, false, "no tokens", {"before_send free=0"}},
      {"authenticate", Method::Post, false, true, "no key",
       {"before_send free=0", "authenticate POST /x free=0"}},
      {"method", Method::Patch, false, false, "core: Validation error: Unsupported HTTP method",
       {"before_send free=0"}},
  };
  server.script("/x", {{.body = "1"}});
  for (const auto& c : cases) {
    journal->events.clear();
    RecordingService s = service();
    if (c.refuse_before_send) s.refuse_before_send = "no tokens";
    if (c.refuse_authentication) s.refuse_authentication = "no key";
    auto out = run_sync(send_text(Request(client, c.method, "/x"), std::move(s)));
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error(), c.error) << c.name;
    EXPECT_EQ(journal->events, c.events) << c.name;
    EXPECT_EQ(client.semaphore()->available(), 1u) << c.name;
  }
  // Counts requests on all paths, and the server logs unscripted ones too, so 0 means that no case
  // got as far as sending.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(SendService, PipelineFailuresReachTheServiceError) {
  // The ftp scheme passes client creation and fails only on sending. The base ends in a slash and
  // the path starts with one, yet they join with a single slash.
  auto ftp = make_client("ftp://127.0.0.1:1/");
  auto out = run_sync(send_text(Request(ftp, "/x"), service()));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "core: Network error: builder error for url (ftp://127.0.0.1:1/x)");

  server.script("/bad", {{.body = "{"}});
  auto decode = [](std::string_view text) { return json::from_text<json::Value>(text); };
  auto bad = run_sync(send_decoded(Request(client, "/bad"), service(), decode));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "core: Serialization error: EOF while parsing an object at line 1 column 1");
}

TEST_F(SendService, SendWithRetriesGivesTheSuccessfulAnswer) {
  // 425 is retried like 429. Without a service the errors are plain CoreError values: the 404
  // arrives as Api with status and body.
  server.script("/ok", {{.status = 425}, {.status = 204, .headers = {{"X-Seen", "z"}}}});
  server.script("/missing", {{.status = 404, .body = "gone"}});
  auto ok = run_sync(send_with_retries(Request(client, "/ok")));
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(ok->status, 204);
  EXPECT_EQ(ok->headers.get("x-seen"), "z");
  auto missing = run_sync(send_with_retries(Request(client, "/missing")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), CoreError(CoreError::Api{404, "gone"}));
  EXPECT_EQ(client.semaphore()->available(), 1u);
}

TEST(SendQuotas, RulesWithAMethodHoldOnlyThatMethod) {
  TestServer server;
  server.script("/q", {{.body = "1"}});
  // Its one slot is taken right away, so a call under the rule has to wait far longer than the 200
  // ms given to the POST below.
  auto spent = window_limiter_new(1, 10s);
  spent->limiter.try_acquire();
  ClientConfig cfg;
  cfg.rate_limiter = RateLimiter::create(100000, 10s, {RouteRule{"/q", false, Method::Post, {spent}}});
  auto client = make_client(server.base(), cfg);

  auto get = run_sync(send_text(Request(client, "/q"), CoreService{}));
  ASSERT_TRUE(get.has_value()) << get.error().display();

  boost::asio::io_context io;
  // Cancelled after 200 ms: aborted shows the POST was still waiting, and the log with the GET
  // alone shows it was not sent.
  auto post = testing::run_and_cancel(io, send_text(Request(client, Method::Post, "/q"), CoreService{}),
                                      200ms);
  EXPECT_TRUE(post.aborted);
  const auto seen = server.requests("/q");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
}

// ---- exchanges that stop at the head -------------------------------------------

struct HeadCase {
  // Becomes part of the gtest test name, so it must be unique and made of letters and digits.
  const char* name;
  testing::Reply reply;
  bool head_only;
  std::uint16_t status;     // 0: a Network error is expected
  std::string body;
};

class HeadOnly : public ::testing::TestWithParam<HeadCase> {};

TEST_P(HeadOnly, TheExchangeEndsWhenTheHeadIsComplete) {
  TestServer server;
  server.script("/p", {GetParam().reply});
  ClientConfig cfg;
  // Bounds the rows with a held body. The 1000 ms limit below lies under it, so an exchange that
  // waited for the body would fail the test.
  cfg.timeout_ms = 1500;
  auto client = make_client(server.base(), cfg);
  const bool head_only = GetParam().head_only;
  const auto t0 = Clock::now();
  // Parameters by value are copied into the coroutine frame; captures would stay in the temporary
  // lambda object and depend on its lifetime.
  auto out = run_sync([](HttpClient c, std::string url, bool head) -> boost::asio::awaitable<ExchangeResult> {
    HttpRequest req;
    req.url = std::move(url);
    req.head_only_on_success = head;
    co_return co_await exchange(c, std::move(req));
  }(client, server.url("/p"), head_only));
  const auto took = Clock::now() - t0;
  if (GetParam().status == 0) {
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, HttpError::Kind::Body);
    EXPECT_TRUE(out.error().timed_out());
    return;
  }
  ASSERT_TRUE(out.has_value()) << out.error().debug();
  EXPECT_EQ(out->status, GetParam().status);
  EXPECT_EQ(out->body, GetParam().body);
  EXPECT_EQ(out->headers.get("X-Head"), "h");
  EXPECT_LT(took, 1000ms);  // answered, not timed out

  // The next exchange of the pool still works.
  server.script("/next", {{.body = "n"}});
  // After a held reply the server only drains that connection and never answers on it again, so
  // those rows pass only if the client does not reuse it.
  auto next = run_sync([](HttpClient c, std::string url) -> boost::asio::awaitable<ExchangeResult> {
    HttpRequest req;
    req.url = std::move(url);
    co_return co_await exchange(c, std::move(req));
  }(client, server.url("/next")));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body, "n");
}

const std::vector<std::pair<std::string, std::string>> kHead = {{"X-Head", "h"}};

// The head-only option spares the body only on success, so the 404 is still read whole. After an
// informational head the status must be 200, not 100: that first head does not end the exchange.
// The last row reads a held body in full and has to time out.
INSTANTIATE_TEST_SUITE_P(
    Answers, HeadOnly,
    ::testing::Values(
        HeadCase{"HeldBody", {.headers = kHead, .body = std::string(100, 'x'), .hold_body = true}, true, 200, ""},
        HeadCase{"AfterAnInformationalHead",
                 {.headers = kHead, .body = "xyz", .hold_body = true, .informational = 100}, true, 200, ""},
        HeadCase{"BodyNotRead", {.headers = kHead, .body = "ok"}, true, 200, ""},
        HeadCase{"ErrorAnswerReadWhole", {.status = 404, .headers = kHead, .body = "gone"}, true, 404, "gone"},
        HeadCase{"WithoutTheOptionTheBodyIsRead", {.headers = kHead, .body = "ok"}, false, 200, "ok"},
        HeadCase{"WithoutTheOptionAHeldBodyTimesOut",
                 {.headers = kHead, .body = "xyz", .hold_body = true}, false, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HealthCheck, ReturnsOnceTheHeadHasArrived) {
  TestServer server;
  // A check that read the body would sit until the 2000 ms timeout; the 1500 ms bound tells the
  // two apart.
  server.script("/health", {{.body = std::string(100, 'x'), .hold_body = true}});
  server.script("/down", {{.status = 503, .body = "down"}});
  ClientConfig cfg;
  cfg.timeout_ms = 2000;
  cfg.max_concurrent = 1;
  cfg.rate_limiter = RateLimiter::create(100000, 10s, {});
  auto client = make_client(server.base(), cfg);
  auto errors = [](Response&& answer) { return core_error_from_response(std::move(answer)); };

  auto ok = run_sync(send_health_check(Request(client, "/health"), errors));
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_LT(*ok, 1500ms);
  EXPECT_EQ(client.semaphore()->available(), 1u);

  auto down = run_sync(send_health_check(Request(client, "/down"), errors));
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error(), CoreError(CoreError::Api{503, "down"}));
  // The script would repeat 503 for every retry, so one logged request proves the check is tried
  // once, although make_client sets a retry policy.
  EXPECT_EQ(server.requests("/down").size(), 1u);
  EXPECT_EQ(client.semaphore()->available(), 1u);
}

}  // namespace
}  // namespace veltrane::core
