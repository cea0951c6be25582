// The second-generation route call against a scripted loopback server: the
// cursor pair, the retries of 429 and 425 alone, error answers, bodies that
// are not valid UTF-8, and the decoding of pages and envelopes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <thread>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core_test_server.hpp"
#include "core_test_util.hpp"
#include "data/client.hpp"
#include "data/v2/query.hpp"
#include "data/v2/records/builder_board.hpp"
#include "data/v2/send.hpp"
#include "json/writer.hpp"

namespace veltrane::data::v2 {
namespace {

using testing::run_sync;

// Drives the page and envelope calls, both typed and as JSON values, against a scripted loopback
// server and checks what went out and what came back. A test scripts the replies for a path, sends
// a request, usually through the fixture's board helpers, and then reads the recorded requests.
// Two tables run the same fixture over status codes and over malformed bodies. Several tests also
// expect four free permits at the end, after successes, retries, decoding errors, a dropped
// connection and a cancellation, so a call that kept its permit would show.
constexpr const char* kStanding =
    R"({"active_users":3,"builder_code":"b1","builder_name":"One","profile_image":"","rank":1,"verified":true,"volume":2.5})";

// Both arguments are spliced in as raw JSON: the caller puts commas between rows and passes a
// cursor either as null or with its own quotes. Empty rows give an empty list, and has_more is
// true whatever the cursor.
std::string page_body(const std::string& rows, const char* cursor_json) {
  return R"({"data":[)" + rows + R"(],"pagination":{"limit":10,"offset":0,"has_more":true,"next_cursor":)" +
         cursor_json + "}}";
}

// GoogleTest builds a new fixture for each test, so the server's record starts empty and tests can
// compare request counts with absolute numbers.
class V2Send : public ::testing::Test {
 protected:
  // Must stay declared before the client, whose initialiser asks it for its base address; members
  // are destroyed in reverse, so the client goes first.
  testing::TestServer server;
  DataClient client = make_client(server.base());

  // Static because it runs while the fixture's members are still being initialised, so it may
  // depend on its argument alone.
  static DataClient make_client(std::string base_url) {
    DataClientConfig c = data_client_default_config();
    c.base_url = std::move(base_url);
    // Well above the 500 ms delay of the cancellation test, so that test cannot end by timing out
    // instead.
    c.timeout_ms = 5000;
    // Short back-off: the counts matter here, not the waits.
    c.retry = core::RetryPolicy{.base_delay_ms = 1, .max_delay_ms = 2, .max_retries = 3};
    return *build_data_client(std::move(c));
  }
  // The tests expect 4 here once nothing is in flight; make_client leaves the number of permits at
  // the default configuration's value.
  std::uint64_t free_permits() const { return client.main_client.semaphore()->available(); }

  // Builds a new request for each send, with the cursor kept beside the pairs so that the sending
  // code decides whether and where to write it.
  CursorRequest board(std::optional<std::string> cursor) {
    core::Request r(client.main_client, "/v2/builders/leaderboard");
    r = core::request_push_str(std::move(r), "time_period", "DAY");
    r = core::request_push_str(std::move(r), "limit", "10");
    return CursorRequest{std::move(r), std::move(cursor)};
  }
  // Waits for the call to finish and returns its page or its error, so requests made through it
  // never overlap.
  auto send_board(std::optional<std::string> cursor) {
    return run_sync(v2_send_page<BuilderStanding>(board(std::move(cursor))));
  }
};

TEST_F(V2Send, TheCursorPairComesLastAndOnlyWhenThereIsACursor) {
  struct Case {
    std::optional<std::string> cursor;
    const char* target;
  };
  // The last case needs escaping: in "a b&c=/" the space becomes + and the others %26, %3D and
  // %2F, so the cursor stays one value and cannot split the query.
  const Case cases[] = {
      {std::nullopt, "/v2/builders/leaderboard?time_period=DAY&limit=10"},
      {std::string("c1"), "/v2/builders/leaderboard?time_period=DAY&limit=10&cursor=c1"},
      {std::string(), "/v2/builders/leaderboard?time_period=DAY&limit=10&cursor="},
      {std::string("a b&c=/"), "/v2/builders/leaderboard?time_period=DAY&limit=10&cursor=a+b%26c%3D%2F"},
  };
  // One scripted reply serves the whole loop, because the last reply of a script repeats.
  server.script("/v2/builders/leaderboard", {{.status = 200, .body = page_body("", "null")}});
  for (const Case& c : cases) {
    auto page = send_board(c.cursor);
    ASSERT_TRUE(page.has_value()) << page.error().display();
    EXPECT_EQ(server.requests().back().target, c.target);
    EXPECT_EQ(server.requests().back().method, "GET");
  }
  // A request without pairs has no query at all.
  server.script("/v2/status", {{.status = 200, .body = R"({"data":1})"}});
  // The answer is an envelope around a plain integer; what matters is the target checked below,
  // which must not end in a lone question mark.
  auto bare = run_sync(v2_send_envelope<std::int64_t>(core::Request(client.main_client, "/v2/status")));
  ASSERT_TRUE(bare.has_value()) << bare.error().display();
  EXPECT_EQ(*bare, 1);
  EXPECT_EQ(server.requests("/v2/status").back().target, "/v2/status");
}

TEST_F(V2Send, APageComesWholeTypedOrAsValues) {
  // The same row appears twice, joined by a comma, with a quoted cursor for the next page.
  server.script("/v2/builders/leaderboard",
                {{.status = 200, .body = page_body(std::string(kStanding) + "," + kStanding, R"("n2")")}});
  auto typed = send_board(std::string("n1"));
  ASSERT_TRUE(typed.has_value()) << typed.error().display();
  ASSERT_EQ(typed->data.size(), 2u);
  EXPECT_EQ(typed->data[0].builder_code, "b1");
  EXPECT_EQ(typed->pagination.next_cursor, "n2");
  EXPECT_TRUE(typed->pagination.has_more);

  // The second send gets the same reply but keeps its rows as JSON values. Comparing them with the
  // typed page written back to JSON shows that both forms read the body alike.
  auto held = run_sync(v2_send_page_value<BuilderStanding>(board(std::nullopt)));
  ASSERT_TRUE(held.has_value()) << held.error().display();
  ASSERT_EQ(held->rows.as_array().size(), 2u);
  EXPECT_EQ(held->rows.as_array()[0], json::to_value(typed->data[0]));
  EXPECT_EQ(held->pagination, write_pagination(typed->pagination));
  EXPECT_EQ(held->next_cursor, "n2");
  // Read after both sends, so a permit kept by either form would leave fewer than four.
  EXPECT_EQ(free_permits(), 4u);
}

// One row of the retry table. The fixture allows three retries, so sends is at most 1 + 3 = 4.
struct RetryCase {
  const char* name;
  std::vector<int> statuses;  // the answers in order; the last one repeats
  std::size_t sends;
  const char* display;  // "" for success
};
std::ostream& operator<<(std::ostream& os, const RetryCase& c) { return os << c.name; }

// V2Send already derives from testing::Test, so the parameter comes through WithParamInterface;
// TestWithParam would bring in a second Test base.
class V2SendRetries : public V2Send, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(V2SendRetries, Only429And425AreRetriedAtMostThreeTimes) {
  const RetryCase& c = GetParam();
  std::vector<testing::Reply> replies;
  // Success needs a body that decodes as a page; the other statuses carry the plain text "busy",
  // which shows up again in most of the expected messages.
  for (int status : c.statuses) {
    if (status == 200)
      replies.push_back({.status = 200, .body = page_body(kStanding, "null")});
    else
      replies.push_back({.status = status, .body = "busy"});
  }
  server.script("/v2/builders/leaderboard", std::move(replies));
  auto page = send_board(std::string("c"));
  EXPECT_EQ(server.requests("/v2/builders/leaderboard").size(), c.sends);
  // Every attempt must have the same target. Adding the cursor to an already extended request on a
  // retry would show here as a second cursor pair.
  for (const auto& r : server.requests("/v2/builders/leaderboard"))
    EXPECT_EQ(r.target, "/v2/builders/leaderboard?time_period=DAY&limit=10&cursor=c");
  // An empty display marks a case that should succeed; otherwise the error of the last attempt is
  // compared as text.
  if (std::string_view(c.display).empty()) {
    ASSERT_TRUE(page.has_value()) << page.error().display();
    EXPECT_EQ(page->data.size(), 1u);
  } else {
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error().display(), c.display);
  }
  // Holds after the last attempt, whether the retries ended in a page or ran out.
  EXPECT_EQ(free_permits(), 4u);
}

// {429} repeats until the four sends are used up, while {429, 429, 425, 200} succeeds on the
// fourth. In the cases not retried a 200 waits second, so a wrong retry would change both the
// count and the result.
INSTANTIATE_TEST_SUITE_P(
    Statuses, V2SendRetries,
    ::testing::Values(
        RetryCase{"three_then_success", {429, 429, 425, 200}, 4, ""},
        RetryCase{"four_rate_limits", {429}, 4, "Rate limit exceeded: busy"},
        RetryCase{"four_too_early", {425}, 4, "API error: 425 - busy"},
        RetryCase{"unavailable_not_retried", {503, 200}, 1, "API error: 503 - busy"},
        RetryCase{"server_error_not_retried", {500, 200}, 1, "API error: 500 - busy"},
        RetryCase{"timeout_status_not_retried", {408, 200}, 1, "Request timeout"},
        RetryCase{"bad_request_not_retried", {400, 200}, 1, "Validation error: busy"}),
    [](const auto& info) { return std::string(info.param.name); });

// A 400 whose body is a JSON error object becomes a Service error with its fields, unlike the
// plain "busy" body in the retry table, which gives a validation error for the same status.
TEST_F(V2Send, AServiceErrorBodyBecomesTheServiceError) {
  server.script("/v2/builders/leaderboard",
                {{.status = 400,
                  .body = R"({"error":"bad limit","code":"invalid_request","retryable":false,)"
                          R"("trace_id":"t1","parameter":"limit"})"}});
  auto page = send_board(std::nullopt);
  ASSERT_FALSE(page.has_value());
  // Asserted, not just expected, because service() is dereferenced below and needs an error of
  // this kind.
  ASSERT_EQ(page.error().kind(), DataError::Kind::Service);
  EXPECT_EQ(page.error().display(), "Data API 400 invalid_request: bad limit (trace_id t1)");
  EXPECT_EQ(page.error().service()->parameter, "limit");
  EXPECT_EQ(server.requests().size(), 1u);
}

// The pagination is written as an array here and read by position: limit 1, offset 0, has_more
// true, then the cursor.
TEST_F(V2Send, BodiesAreReadAsUtf8WithReplacementWhateverTheCharset) {
  // 0xE9 is "e acute" in Latin-1; as UTF-8 it is an invalid sequence.
  const std::string latin1 = std::string(R"({"data":[],"pagination":[1,0,true,"caf)") + '\xE9' + "\"]}";
  const char* types[] = {"application/json; charset=iso-8859-1", "text/plain; charset=windows-1252",
                         "application/json"};
  for (const char* type : types) {
    server.script("/v2/builders/leaderboard", {{.status = 200, .headers = {{"Content-Type", type}}, .body = latin1}});
    auto typed = send_board(std::nullopt);
    ASSERT_TRUE(typed.has_value()) << typed.error().display();
    // EF BF BD is U+FFFD, the replacement character. Had the Latin-1 charset been obeyed, the last
    // letter would have been the bytes C3 A9 instead.
    EXPECT_EQ(typed->pagination.next_cursor, "caf\xEF\xBF\xBD") << type;
    auto held = run_sync(v2_send_page_value<BuilderStanding>(board(std::nullopt)));
    ASSERT_TRUE(held.has_value()) << held.error().display();
    EXPECT_EQ(held->next_cursor, "caf\xEF\xBF\xBD") << type;
  }
  // The same in an envelope's payload.
  server.script("/v2/status", {{.status = 200,
                                .headers = {{"Content-Type", "text/html; charset=shift_jis"}},
                                .body = std::string("{\"data\":\"\x80x\xC3\"}")}});
  auto text = run_sync(v2_send_envelope_value<std::string>(core::Request(client.main_client, "/v2/status")));
  ASSERT_TRUE(text.has_value()) << text.error().display();
  // A continuation byte without a lead and a lead byte without its continuation are each replaced
  // by one character, and the valid x between them survives.
  EXPECT_EQ(text->as_string(), "\xEF\xBF\xBDx\xEF\xBF\xBD");
}

// The display is compared in full, so the line and column the parser reports are part of what is
// tested.
struct DecodeCase {
  const char* name;
  const char* body;
  const char* display;
};
std::ostream& operator<<(std::ostream& os, const DecodeCase& c) { return os << c.name; }

class V2SendDecode : public V2Send, public ::testing::WithParamInterface<DecodeCase> {};

// Both forms must fail with equal errors, so keeping rows as JSON values does not skip the checks
// that typed rows get.
TEST_P(V2SendDecode, ABodyThatIsNoPageIsASerializationError) {
  server.script("/v2/builders/leaderboard", {{.status = 200, .body = GetParam().body}});
  auto typed = send_board(std::nullopt);
  ASSERT_FALSE(typed.has_value());
  ASSERT_EQ(typed.error().kind(), DataError::Kind::Core);
  EXPECT_EQ(typed.error().core()->kind(), core::CoreError::Kind::Serialization);
  EXPECT_EQ(typed.error().display(), GetParam().display);
  auto held = run_sync(v2_send_page_value<BuilderStanding>(board(std::nullopt)));
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error(), typed.error());
  EXPECT_EQ(free_permits(), 4u);
}

// Columns count the characters read before the error. A missing key is found at the closing brace,
// 11 for {"data":[]}, and the bad row ends at 19: nine characters up to the bracket, then ten for
// {"rank":1}.
INSTANTIATE_TEST_SUITE_P(
    Bodies, V2SendDecode,
    ::testing::Values(
        DecodeCase{"empty", "", "Serialization error: EOF while parsing a value at line 1 column 0"},
        DecodeCase{"html", "<html>", "Serialization error: expected value at line 1 column 1"},
        DecodeCase{"no_pagination", R"({"data":[]})",
                   "Serialization error: missing field `pagination` at line 1 column 11"},
        DecodeCase{"neither_key", R"({"x":1})", "Serialization error: missing field `data` at line 1 column 7"},
        DecodeCase{"bad_row",
                   R"({"data":[{"rank":1}],"pagination":[1,0,false,null]})",
                   "Serialization error: missing field `active_users` at line 1 column 19"},
        DecodeCase{"trailing", R"({"data":[],"pagination":[1,0,false,null]} x)",
                   "Serialization error: trailing characters at line 1 column 43"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(V2Send, OptionalPayloadsTakeAnAbsentOrNullDataAsNoRecord) {
  struct Case {
    const char* body;
    const char* required;  // display of the result with a required payload
    const char* optional;  // the same with an optional one
  };
  // Being optional concerns the payload, not the envelope: an absent or null data gives null, but
  // [] lacks the envelope's one element and fails either way.
  const Case cases[] = {
      {"{}", "Serialization error: missing field `data` at line 1 column 2", "null"},
      {R"({"data":null})", "Serialization error: invalid type: null, expected struct BuilderStanding at line 1 column 12",
       "null"},
      {"[]", "Serialization error: invalid length 0, expected struct Envelope with 1 element at line 1 column 2",
       "Serialization error: invalid length 0, expected struct Envelope with 1 element at line 1 column 2"},
  };
  // Turns a value or an error into one text, so each case needs a single expected string for
  // either result.
  auto show = [](const std::expected<json::Value, DataError>& v) {
    return v ? json::to_compact(*v) : v.error().display();
  };
  for (const Case& c : cases) {
    server.script("/v2/user-stats", {{.status = 200, .body = c.body}});
    auto required = run_sync(
        v2_send_envelope_value<BuilderStanding>(core::Request(client.main_client, "/v2/user-stats")));
    EXPECT_EQ(show(required), c.required) << c.body;
    auto optional = run_sync(v2_send_envelope_value<std::optional<BuilderStanding>>(
        core::Request(client.main_client, "/v2/user-stats")));
    EXPECT_EQ(show(optional), c.optional) << c.body;
    auto typed = run_sync(v2_send_envelope<std::optional<BuilderStanding>>(
        core::Request(client.main_client, "/v2/user-stats")));
    // The typed form has two layers here: the outer one says that the call succeeded, the inner
    // one is empty because there was no record.
    if (std::string_view(c.optional) == "null") {
      ASSERT_TRUE(typed.has_value());
      EXPECT_FALSE(typed->has_value());
    }
  }
}

// Three retries are configured, so the single recorded request shows that a dropped connection
// does not use them.
TEST_F(V2Send, ATransportFailureIsANetworkErrorAndNotRetried) {
  server.script("/v2/builders/leaderboard", {{.drop = true}});
  auto page = send_board(std::nullopt);
  ASSERT_FALSE(page.has_value());
  ASSERT_EQ(page.error().kind(), DataError::Kind::Core);
  EXPECT_EQ(page.error().core()->kind(), core::CoreError::Kind::Network);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(free_permits(), 4u);
}

TEST_F(V2Send, CancellingWhileTheAnswerIsAwaitedGivesThePermitBack) {
  // The delay leaves time to cancel after the request has arrived and before any answer is sent.
  server.script("/v2/builders/leaderboard",
                {{.status = 200, .delay = std::chrono::milliseconds(500), .body = page_body("", "null")}});
  boost::asio::io_context io;
  // The call and the cancellation share this strand, because a cancellation_signal must not be
  // emitted while its slot is in use on another thread.
  auto strand = boost::asio::make_strand(io);
  boost::asio::cancellation_signal signal;
  std::string outcome = "not done";
  // co_spawn passes an exception pointer and the result. A cancelled call ends with a system_error
  // carrying operation_aborted, so the result is looked at only as "delivered" when there was no
  // exception.
  auto on_done = [&](std::exception_ptr e, std::expected<Page<BuilderStanding>, DataError>) {
    if (!e) {
      outcome = "delivered";
      return;
    }
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
      outcome = se.code() == boost::asio::error::operation_aborted ? "aborted" : se.what();
    }
  };
  boost::asio::co_spawn(strand, v2_send_page<BuilderStanding>(board(std::nullopt)),
                        boost::asio::bind_cancellation_slot(signal.slot(), on_done));
  std::thread canceller([&] {
    // Blocks this helper thread, not the one running the io_context, until the request is at the
    // server; the permit is then surely taken.
    server.wait_for_requests(1);
    // Posted instead of emitted directly, so that the signal fires on the strand and not on this
    // thread.
    boost::asio::post(strand, [&] { signal.emit(boost::asio::cancellation_type::terminal); });
  });
  // Returns when no work is left, so on_done has run by then and the outcome can be read without a
  // lock.
  io.run();
  // The thread holds references to the server, strand and signal, so it must end before they do.
  canceller.join();
  EXPECT_EQ(outcome, "aborted");
  EXPECT_EQ(free_permits(), 4u);
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace veltrane::data::v2
