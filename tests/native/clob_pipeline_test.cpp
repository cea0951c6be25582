// The order-book send pipeline against a scripted loopback server.
#include <gtest/gtest.h>

#include <string>

#include "clob/api/health.hpp"
#include "clob/api/markets.hpp"
#include "clob/send.hpp"
#include "core_test_server.hpp"
#include "json/reader.hpp"
#include "core_test_util.hpp"

namespace veltrane::clob {
namespace {

using testing::run_sync;
using S = std::string;

// Each test gets a new fixture, so its request counts, quotas and permits start fresh and no test
// sees another's traffic.
class ClobPipeline : public ::testing::Test {
 protected:
  testing::TestServer server;
  // Declared after the server because its initialiser calls server.base(). Members are destroyed
  // in reverse order, so the fixture lets go of the client before the server goes away.
  std::shared_ptr<const ClobClientValue> client =
      *build_clob_client(ClobConfig{.base_url = server.base(), .timeout_ms = 5000});
  ClobApi api() const { return clob_api(*client); }
  // A request the generic senders never make: one that meters itself on the
  // signer limit.
  ClobRequest price_request() const {
    ClobRequest r = new_clob_request(client->client, client->chain_id, "/price");
    r.query = {{"token_id", "T"}, {"side", "BUY"}};
    return r;
  }
};

TEST_F(ClobPipeline, CalculatePricePostsItsJsonBody) {
  server.script("/calculate-price",
                {{.status = 200, .body = R"({"price":"0.52","more":{"a":[1,{}]}})"}});
  auto out = run_sync(clob_send(routes::kCalculatePrice, api(), S("T"), Side::Sell, S("100")));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out->price, "0.52");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/calculate-price");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // The keys are in alphabetical order, not in that of the arguments: the call passes token, side
  // and amount, while the body has amount, side and token_id.
  EXPECT_EQ(seen[0].body, R"({"amount":"100","side":"SELL","token_id":"T"})");
  EXPECT_FALSE(seen[0].has_header("TARN_ADDRESS"));
}

TEST_F(ClobPipeline, QueryPairsAreFormEncodedInOrder) {
  server.script("/price", {{.status = 200, .body = R"({"price":"0.5"})"}});
  // The id holds a space, an ampersand and a two-byte UTF-8 letter. They turn into +, %26 and
  // %C3%A9; an unescaped ampersand would end the value and start another pair.
  auto out = run_sync(clob_send(routes::kPrice, api(), S("a b&c\xC3\xA9"), Side::Buy));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out->price, "0.5");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/price?token_id=a+b%26c%C3%A9&side=BUY");
  EXPECT_TRUE(seen[0].body.empty());
}

TEST_F(ClobPipeline, ConditionIdStaysOneSegmentAndErrorsKeepTheCoreText) {
  // No answer is scripted, so the server's own 404 comes back. The slashes and the question mark
  // must be escaped, or the id would reach another path or become a query; the dots may stay,
  // since between escaped slashes they are no segment of their own.
  auto out = run_sync(clob_send(routes::kMarket, api(), S("x/../y?z")));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(), "API error: 404 - not found");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/markets/x%2F..%2Fy%3Fz");
}

TEST_F(ClobPipeline, DotConditionIdIsRefusedBeforeAnythingIsSent) {
  // Escaping cannot help here: a whole segment of one or two dots is a path step that URL handling
  // resolves away, so /markets/.. would mean the root. The id is therefore refused by its value.
  for (const char* id : {".", ".."}) {
    auto out = run_sync(clob_send_value(routes::kMarket, api(), S(id)));
    ASSERT_FALSE(out.has_value()) << id;
    EXPECT_EQ(out.error().display(), R"(Validation error: condition_id must not be "." or "..")");
  }
  EXPECT_EQ(server.request_count(), 0u);
  // Eight is the full number of permits, so none is still held.
  EXPECT_EQ(client->client.semaphore()->available(), 8u);
}

TEST_F(ClobPipeline, ValueFormIsTheWrittenRecordInOnePass) {
  const std::string body =
      R"({"market":"m","asset_id":"a","bids":[{"price":"0.50","size":"1"}],"asks":[],)"
      R"("timestamp":"1","hash":"h","extra":[1]})";
  // One answer for each of the two sends. The member "extra" is not part of the record and shows
  // up in neither result.
  server.script("/book", {{.status = 200, .body = body}, {.status = 200, .body = body}});
  auto record = run_sync(clob_send(routes::kBook, api(), S("T")));
  ASSERT_TRUE(record.has_value()) << record.error().display();
  auto value = run_sync(clob_send_value(routes::kBook, api(), S("T")));
  ASSERT_TRUE(value.has_value()) << value.error().display();
  EXPECT_EQ(*value, json::to_value(*record));
  const auto seen = server.requests("/book");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/book?token_id=T");
}

TEST_F(ClobPipeline, KilledFakOrderIsItsOwnError) {
  server.script("/price",
                {{.status = 400, .body = R"({"error":"FAK order killed: no orders found"})"}});
  auto out = run_sync(clob_send(routes::kPrice, api(), S("T"), Side::Sell));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), ClobError::Kind::FakUnmatched);
  EXPECT_EQ(out.error().display(),
            "FAK order killed unmatched: FAK order killed: no orders found");
}

TEST_F(ClobPipeline, BadAnswerIsASerializationError) {
  server.script("/tick-size", {{.status = 200, .body = "{}"}});
  auto out = run_sync(clob_send(routes::kTickSize, api(), S("T")));
  ASSERT_FALSE(out.has_value());
  // Column 2 is the closing brace: a missing field can only be known once the object ends.
  EXPECT_EQ(out.error().display(),
            "Serialization error: missing field `minimum_tick_size` at line 1 column 2");
  // The one-pass value form refuses it with the same error.
  server.script("/tick-size", {{.status = 200, .body = "{}"}});
  auto value = run_sync(clob_send_value(routes::kTickSize, api(), S("T")));
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().display(), out.error().display());
}

TEST_F(ClobPipeline, RetriesA429AndMeetsTheLimiterAgain) {
  // A Retry-After of 0.01 s keeps the test short. The second scripted answer serves the retry,
  // which is why the server counts two requests for one call.
  server.script("/spread", {{.status = 429, .headers = {{"Retry-After", "0.01"}}, .body = "{}"},
                            {.status = 200, .body = R"({"spread":"0.1"})"}});
  auto out = run_sync(clob_send(routes::kSpread, api(), S("T")));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out->spread, "0.1");
  EXPECT_EQ(server.requests("/spread").size(), 2u);
  // The 429 paused the client's other requests.
  EXPECT_TRUE(client->client.rate_limiter()->pause_until().has_value());
}

TEST_F(ClobPipeline, UnsupportedMethodSendsNothing) {
  ClobRequest r = new_clob_request(client->client, client->chain_id, "/book");
  // clob_send_text takes the request as built, so a method that has no place in the routes can be
  // set by hand and reach the send step.
  r.method = core::Method::Patch;
  auto out = run_sync(clob_send_text(std::move(r)));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(), "Validation error: Unsupported HTTP method");
  EXPECT_EQ(server.request_count(), 0u);
  // The permit went back.
  EXPECT_EQ(client->client.semaphore()->available(), 8u);
}

TEST_F(ClobPipeline, GetNeverSendsABodyAndPostWithoutOneSendsNone) {
  server.script("/book", {{.status = 200, .body = "x"}});
  ClobRequest get = new_clob_request(client->client, client->chain_id, "/book");
  // The body is set on purpose, to show that a GET drops it together with the content-type header.
  get.body = json::Value::string(std::string("ignored"));
  ASSERT_TRUE(run_sync(clob_send_text(std::move(get))).has_value());
  ClobRequest post = new_clob_request(client->client, client->chain_id, "/book");
  post.method = core::Method::Post;
  ASSERT_TRUE(run_sync(clob_send_text(std::move(post))).has_value());

  const auto seen = server.requests("/book");
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_TRUE(s.body.empty());
    EXPECT_FALSE(s.has_header("content-type"));
  }
  EXPECT_EQ(seen[1].method, "POST");
}

TEST_F(ClobPipeline, ServerTimeReadsABareInteger) {
  server.script("/time", {{.status = 200, .body = " 1700000000\n"}});
  auto out = run_sync(clob_send(routes::kServerTime, api()));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out->time, 1700000000);
  // The value form reads with the row's own reader and writes the record.
  server.script("/time", {{.status = 200, .body = "-7"}});
  auto value = run_sync(clob_send_value(routes::kServerTime, api()));
  ASSERT_TRUE(value.has_value()) << value.error().display();
  EXPECT_EQ(json::to_compact(*value), R"({"time":-7})");
  // The written form of the record is refused as an answer: the reader wants the bare integer, so
  // what the value form gives cannot be read back by it.
  server.script("/time", {{.status = 200, .body = R"({"time":1})"}});
  auto object = run_sync(clob_send_value(routes::kServerTime, api()));
  ASSERT_FALSE(object.has_value());
  EXPECT_EQ(object.error().display().rfind("Serialization error: invalid type: map", 0), 0u)
      << object.error().display();
}

TEST_F(ClobPipeline, PingTimesTheBaseUrlAndNeverRetries) {
  server.script("/", {{.status = 200, .body = "ok"}});
  auto ok = run_sync(clob_ping(api()));
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_GE(ok->count(), 0);

  // The /spread test shows that an ordinary send retries a 429 and records a pause. A ping does
  // neither: two requests in all means one for each ping, and the limiter stays without a pause,
  // so other requests are not held up.
  server.script("/", {{.status = 429, .body = R"({"error":"slow down"})"}});
  auto limited = run_sync(clob_ping(api()));
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().display(), "Rate limit exceeded: slow down");
  EXPECT_EQ(server.requests("/").size(), 2u);
  EXPECT_FALSE(client->client.rate_limiter()->pause_until().has_value());
}

TEST_F(ClobPipeline, PingReturnsOnceTheHeadHasArrived) {
  // The head promises a body that never comes; the ping does not wait for it.
  server.script("/", {{.status = 200, .body = std::string(100, 'x'), .hold_body = true}});
  const auto t0 = std::chrono::steady_clock::now();
  auto ok = run_sync(clob_ping(api()));
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  // The bound of 3 s lies under the timeout, so a ping that waited for the held body would fail or
  // come too late.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));  // timeout is 5 s
  EXPECT_LE(*ok, std::chrono::steady_clock::now() - t0);
}

TEST_F(ClobPipeline, SignerSlotMetersTheRequestAndRecordsTheAnswerHeaders) {
  // The order of the two halves matters: the answer's headers first move the signer limit to the
  // Gold tier, and the batch that follows is sized by the Gold capacity.
  server.script("/price", {{.status = 200,
                            .headers = {{"tarn-ratelimit-remaining", "41"},
                                        {"tarn-ratelimit-tier", "gold"}},
                            .body = R"({"price":"0.5"})"}});
  ClobRequest r = price_request();
  r.signer = SignerSlot{client->signer_limit, 0, 0};
  auto out = run_sync(clob_send_decoded<PriceResponse>(std::move(r), &json::from_body<PriceResponse>));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(client->signer_limit->snapshot().remaining, 41u);
  EXPECT_EQ(client->signer_limit->tier(), core::SignerTier::Gold);

  // A batch that can never fit is refused before anything is sent.
  ClobRequest big = price_request();
  const std::uint32_t capacity = core::signer_tier_quota(core::SignerTier::Gold).order_capacity;
  // One token more than the bucket can hold: no wait would ever let it through, so the answer is
  // an error at once and not a delay.
  big.signer = SignerSlot{client->signer_limit, 1, capacity + 1};
  auto refused = run_sync(clob_send_decoded<PriceResponse>(std::move(big), &json::from_body<PriceResponse>));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ClobError::Kind::BurstCapacityExceeded);
  EXPECT_EQ(server.requests("/price").size(), 1u);
  EXPECT_EQ(client->client.semaphore()->available(), 8u);
}

TEST_F(ClobPipeline, CancelledCallGivesItsPermitBackAndDeliversNothing) {
  // The answer would take 2 s and the cancel comes after 0.1 s, so finishing within 1.5 s proves
  // that the call was ended by the cancel and not by the answer.
  server.script("/midpoint", {{.status = 200,
                               .delay = std::chrono::milliseconds(2000),
                               .body = R"({"mid":"0.5"})"}});
  boost::asio::io_context io;
  const auto outcome = testing::run_and_cancel(
      io, clob_send(routes::kMidpoint, api(), S("T")),
      std::chrono::milliseconds(100));
  EXPECT_TRUE(outcome.completed);
  EXPECT_TRUE(outcome.aborted);
  EXPECT_FALSE(outcome.delivered);
  EXPECT_LT(outcome.took, std::chrono::milliseconds(1500));
  EXPECT_EQ(client->client.semaphore()->available(), 8u);
}

// Exactly one of the two outcomes is set in a case: a time, or the start of the error text. The
// prefix may be null only where a time is given, since the test searches for it otherwise.
struct TimeCase {
  const char* body;
  std::optional<std::int64_t> time;
  const char* error_prefix;
};

class ServerTimeBody : public ::testing::TestWithParam<TimeCase> {};

TEST_P(ServerTimeBody, Decodes) {
  auto out = read_server_time_response(GetParam().body);
  if (GetParam().time) {
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(out->time, *GetParam().time);
  } else {
    ASSERT_FALSE(out.has_value());
    // Searching from position 0 with rfind and expecting 0 is a starts-with test, so a case need
    // not spell out the rest of the message.
    EXPECT_EQ(out.error().text().rfind(GetParam().error_prefix, 0), 0u) << out.error().text();
  }
}

// The range is that of a signed 64-bit integer: -9223372036854775808 is read, while
// 9223372036854775808, one above the largest value, is refused. A number with a fraction or an
// exponent counts as floating point even when it is whole, so 1e9 is refused too.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ServerTimeBody,
    ::testing::Values(TimeCase{" 42 \n", 42, nullptr}, TimeCase{"-5", -5, nullptr},
                      TimeCase{"-9223372036854775808", INT64_MIN, nullptr},
                      TimeCase{"1.5", std::nullopt, "invalid type: floating point `1.5`"},
                      TimeCase{"1e9", std::nullopt, "invalid type: floating point"},
                      TimeCase{"\"42\"", std::nullopt, "invalid type: string \"42\""},
                      TimeCase{"null", std::nullopt, "invalid type: null"},
                      TimeCase{"9223372036854775808", std::nullopt,
                               "invalid value: integer `9223372036854775808`"},
                      TimeCase{"42 x", std::nullopt, "trailing characters"},
                      TimeCase{"", std::nullopt, "EOF while parsing a value"},
                      TimeCase{"  ", std::nullopt, "EOF while parsing a value"}));

}  // namespace
}  // namespace veltrane::clob
