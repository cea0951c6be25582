// The page walk against a scripted loopback server: pages followed by
// cursor, the end, errors yielded once, the repeated cursor, and steps whose
// awaiting caller went away.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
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
#include "data/v2/walk.hpp"
#include "json/writer.hpp"

namespace veltrane::data::v2 {
namespace {

using testing::run_sync;
using testing::Reply;

// The server keys its scripts and its request log by this bare path, while the logged targets also
// carry the query.
constexpr const char* kPath = "/v2/builders/leaderboard";
// This is the target of a first page without a cursor. The parameters stand in the order in which
// walk() pushes them, and the comma in the builder value is percent-encoded.
constexpr const char* kFilters = "/v2/builders/leaderboard?time_period=DAY&builder=a%2Cb";

// A page whose one row names it (its builder_code), with this next cursor
// (a JSON text: a string or null).
Reply page(const std::string& name, const char* next_cursor) {
  // The cursor is pasted in as it is, so a string has to bring its own quotes: R"("c1")" gives
  // "next_cursor":"c1", and a bare null ends the walk. has_more is true even on a last page,
  // because the walk goes by the cursor alone.
  return {.status = 200,
          .body = R"({"data":[{"active_users":1,"builder_code":")" + name +
                  R"(","builder_name":"","profile_image":"","rank":1,"verified":false,"volume":1}],)"
                  R"("pagination":{"limit":1,"offset":0,"has_more":true,"next_cursor":)" +
                  next_cursor + "}}"};
}

// What a step gave: the page's name, "end", or the error's display.
std::string show(const WalkStep& step) {
  // A step has two layers: the outer one holds an error or a result, and the result is empty at
  // the end of the walk. The error has to be ruled out before the inner layer is looked at.
  if (!step) return "error: " + step.error().display();
  if (!*step) return "end";
  const json::ArrayView rows = (*step)->rows.as_array();
  if (rows.empty()) return "page ()";
  return "page " + std::string(rows[0].find("builder_code")->as_string());
}

class Walk : public ::testing::Test {
 protected:
  // The server must be declared before the client, since members are initialised in this order and
  // the client's initialiser asks the server for its base address.
  testing::TestServer server;
  DataClient client = make_client(server.base());

  static DataClient make_client(std::string base_url) {
    DataClientConfig c = data_client_default_config();
    c.base_url = std::move(base_url);
    c.timeout_ms = 5000;
    // The tiny delays keep tests with retries fast. Three retries allow up to four sends within
    // one step.
    c.retry = core::RetryPolicy{.base_delay_ms = 1, .max_delay_ms = 2, .max_retries = 3};
    return *build_data_client(std::move(c));
  }

  // Without a start cursor the first request carries no cursor parameter at all; an empty string
  // is a cursor of its own and is sent as "cursor=".
  std::shared_ptr<PageWalk> walk(std::optional<std::string> start_cursor = std::nullopt) {
    core::Request r(client.main_client, kPath);
    r = core::request_push_str(std::move(r), "time_period", "DAY");
    r = core::request_push_str(std::move(r), "builder", "a,b");
    return make_page_walk<BuilderStanding>(CursorRequest{std::move(r), std::move(start_cursor)});
  }

  // Steps the walk n times.
  std::vector<std::string> steps(const std::shared_ptr<PageWalk>& w, int n) {
    // Each step is finished before the next one starts, so these calls never compete for the walk.
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(show(run_sync(w->next())));
    return out;
  }

  // The targets the walk sent, in order.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : server.requests(kPath)) out.push_back(r.target);
    return out;
  }
  // The cursor is appended unencoded, so callers pass it in the form it has on the wire, such as
  // "ABC+" for "ABC ".
  std::string with_cursor(const std::string& cursor) { return std::string(kFilters) + "&cursor=" + cursor; }
  // The tests expect four free permits once nothing is in flight; a lower number means that a step
  // kept one.
  std::uint64_t free_permits() const { return client.main_client.semaphore()->available(); }
};

TEST_F(Walk, FollowsEachNextCursorWithTheSameFiltersUntilThereIsNone) {
  server.script(kPath, {page("p1", R"("c1")"), page("p2", R"("c2")"), page("p3", "null")});
  auto w = walk();
  EXPECT_EQ(w->state(), PageWalk::State::Ready);
  // Two steps past the last page show that the end can be asked for repeatedly, and the three
  // targets checked next show that asking sends nothing.
  EXPECT_EQ(steps(w, 5), (std::vector<std::string>{"page p1", "page p2", "page p3", "end", "end"}));
  EXPECT_EQ(targets(), (std::vector<std::string>{kFilters, with_cursor("c1"), with_cursor("c2")}));
  // The state becomes Over only after the end has been handed out; right after the last page it is
  // still Finished.
  EXPECT_EQ(w->state(), PageWalk::State::Over);
  EXPECT_EQ(free_permits(), 4u);
}

TEST_F(Walk, TheAwaitableHoldsTheWalk) {
  server.script(kPath, {page("p1", "null")});
  auto w = walk();
  auto first = w->next();
  // The awaitable hasn't started to run yet, so only its own hold on the walk keeps the walk alive
  // from here on.
  w.reset();
  EXPECT_EQ(show(run_sync(std::move(first))), "page p1");
}

TEST_F(Walk, PagesAndPaginationReachTheCallerAsValues) {
  server.script(kPath, {page("p1", "null")});
  auto w = walk(std::string("start"));
  WalkStep first = run_sync(w->next());
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(json::to_compact((*first)->pagination),
            R"({"has_more":true,"limit":1,"next_cursor":null,"offset":0})");
  EXPECT_EQ((*first)->next_cursor, std::nullopt);
  EXPECT_EQ(targets(), std::vector<std::string>{with_cursor("start")});
  // The null cursor is known as soon as the page arrives, so the next step can answer "end"
  // without another request.
  EXPECT_EQ(w->state(), PageWalk::State::Finished);
  EXPECT_EQ(show(run_sync(w->next())), "end");
  EXPECT_EQ(server.requests(kPath).size(), 1u);
}

// The size of shown sets how many steps a case takes. In sent, "-" stands for a request without
// the parameter, while "" stands for one with an empty cursor.
struct CursorCase {
  const char* name;
  std::optional<std::string> start;
  std::vector<const char*> cursors;  // next_cursor of each answer, as JSON
  std::vector<std::string> shown;     // what the steps give
  std::vector<std::string> sent;      // the cursors sent ("-" for none)
};
// With this operator a failing case is printed by its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const CursorCase& c) { return os << c.name; }

class WalkCursors : public Walk, public ::testing::WithParamInterface<CursorCase> {};

// Each answer's cursor is compared with the one its own request carried. In repeated_after_first,
// the second request sends c1 and gets c1 back, so its page is withheld and the step gives the
// error. In cycle_of_two_goes_on, c1 is answered by c2 and c2 by c1, which never matches the
// cursor just sent, so all five pages arrive.
TEST_P(WalkCursors, OnlyTheCursorJustSentCountsAsRepeated) {
  const CursorCase& c = GetParam();
  std::vector<Reply> replies;
  for (std::size_t i = 0; i < c.cursors.size(); ++i) replies.push_back(page("p" + std::to_string(i + 1), c.cursors[i]));
  server.script(kPath, std::move(replies));
  auto w = walk(c.start);
  EXPECT_EQ(steps(w, static_cast<int>(c.shown.size())), c.shown);
  std::vector<std::string> expected;
  for (const std::string& s : c.sent) expected.push_back(s == "-" ? std::string(kFilters) : with_cursor(s));
  EXPECT_EQ(targets(), expected);
}

const std::string kRepeat = "error: Pagination error: server returned the cursor it was sent: ";

INSTANTIATE_TEST_SUITE_P(
    Cursors, WalkCursors,
    ::testing::Values(
        CursorCase{"repeated_after_first", std::nullopt, {R"("c1")", R"("c1")"},
                   {"page p1", kRepeat + "c1", "end", "end"}, {"-", "c1"}},
        CursorCase{"start_cursor_repeated", std::string("x"), {R"("x")"}, {kRepeat + "x", "end"}, {"x"}},
        CursorCase{"empty_cursor_is_a_cursor", std::nullopt, {R"("")", R"("")"},
                   {"page p1", kRepeat, "end"}, {"-", ""}},
        CursorCase{"empty_start_then_other", std::string(""), {R"("a")", "null"},
                   {"page p1", "page p2", "end"}, {"", "a"}},
        CursorCase{"cycle_of_two_goes_on", std::nullopt, {R"("c1")", R"("c2")", R"("c1")", R"("c2")", "null"},
                   {"page p1", "page p2", "page p3", "page p4", "page p5", "end"}, {"-", "c1", "c2", "c1", "c2"}},
        CursorCase{"compared_byte_for_byte", std::string("abc"), {R"("ABC")", R"("ABC ")", "null"},
                   {"page p1", "page p2", "page p3", "end"}, {"abc", "ABC", "ABC+"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Pagination is given here in array form: limit, offset, has_more, next_cursor. The first answer
// says false but has a cursor, and the walk goes on; the second says true with a null cursor, and
// the walk ends.
TEST_F(Walk, HasMoreIsNeverConsulted) {
  server.script(kPath, {{.status = 200, .body = R"({"data":[],"pagination":[1,0,false,"c1"]})"},
                        {.status = 200, .body = R"({"data":[],"pagination":[1,0,true,null]})"}});
  auto w = walk();
  EXPECT_EQ(steps(w, 3), (std::vector<std::string>{"page ()", "page ()", "end"}));
  EXPECT_EQ(targets(), (std::vector<std::string>{kFilters, with_cursor("c1")}));
}

TEST_F(Walk, AnEmptyPageWithANextCursorIsDeliveredAndTheWalkGoesOn) {
  server.script(kPath, {{.status = 200, .body = R"({"data":[],"pagination":[0,0,true,"c1"]})"},
                        page("p2", "null")});
  auto w = walk();
  EXPECT_EQ(steps(w, 3), (std::vector<std::string>{"page ()", "page p2", "end"}));
}

// The 429 and the 425 are absorbed by the second step, whose caller sees only p2. The cursor c1
// goes out three times, so a retry doesn't advance the walk.
TEST_F(Walk, RetriesHappenInsideAStepWithTheSameCursor) {
  server.script(kPath, {page("p1", R"("c1")"), {.status = 429}, {.status = 425}, page("p2", "null")});
  auto w = walk();
  EXPECT_EQ(steps(w, 3), (std::vector<std::string>{"page p1", "page p2", "end"}));
  EXPECT_EQ(targets(), (std::vector<std::string>{kFilters, with_cursor("c1"), with_cursor("c1"), with_cursor("c1")}));
}

// The sends include the one for p1. A 503 isn't retried, which makes two; a 429 is sent once and
// retried three times, which makes five. The broken row is reported at column 19, its closing
// brace, and the c2 that came with it is not followed.
TEST_F(Walk, AnErrorIsYieldedOnceAndThenTheWalkEnds) {
  struct Case {
    std::vector<Reply> replies;
    std::string second;  // "" for any network error
    std::size_t sends;   // 0: not counted
  };
  const Case cases[] = {
      {{page("p1", R"("c1")"), {.status = 503, .body = "down"}}, "error: API error: 503 - down", 2},
      {{page("p1", R"("c1")"), {.status = 429, .body = "slow"}}, "error: Rate limit exceeded: slow", 5},
      {{page("p1", R"("c1")"),
        {.status = 200, .body = R"({"data":[{"rank":1}],"pagination":[1,0,true,"c2"]})"}},
       "error: Serialization error: missing field `active_users` at line 1 column 19", 2},
      // (The HTTP client may send once more on a fresh connection when a
      // kept-alive one was closed under it: the count is its business.)
      {{page("p1", R"("c1")"), {.drop = true}}, "", 0},
  };
  for (const Case& c : cases) {
    // A server and a client of its own for each case let the request and permit counts start
    // afresh.
    testing::TestServer fresh;
    DataClient own = make_client(fresh.base());
    fresh.script(kPath, c.replies);
    core::Request r(own.main_client, kPath);
    auto w = make_page_walk<BuilderStanding>(std::move(r), std::nullopt);
    EXPECT_EQ(show(run_sync(w->next())), "page p1");
    const std::string second = show(run_sync(w->next()));
    if (c.second.empty())
      EXPECT_TRUE(second.starts_with("error: Network error: ")) << second;
    else
      EXPECT_EQ(second, c.second);
    // The count is taken before the two closing steps, so comparing it again afterwards shows that
    // they send nothing, even in the case whose sends aren't fixed.
    const std::size_t sent = fresh.requests(kPath).size();
    if (c.sends != 0) EXPECT_EQ(sent, c.sends);
    EXPECT_EQ(show(run_sync(w->next())), "end");
    EXPECT_EQ(show(run_sync(w->next())), "end");
    EXPECT_EQ(fresh.requests(kPath).size(), sent);
    EXPECT_EQ(own.main_client.semaphore()->available(), 4u);
  }
}

// A mailto address has no hierarchy to join a path to. The client is still built with it, and the
// failure shows up as a Url error in the first step, which must also leave all four permits free.
TEST(WalkUrl, AnUnjoinableBaseUrlEndsTheFirstStepBeforeAnythingIsSent) {
  core::ClientConfig config;
  config.base_url = "mailto:x@y";
  config.max_concurrent = 4;
  auto client = core::http_client_new(std::move(config));
  ASSERT_TRUE(client.has_value());
  auto w = make_page_walk<BuilderStanding>(core::Request(*client, kPath), std::string("c"));
  WalkStep first = run_sync(w->next());
  ASSERT_FALSE(first.has_value());
  ASSERT_EQ(first.error().kind(), DataError::Kind::Core);
  EXPECT_EQ(first.error().core()->kind(), core::CoreError::Kind::Url);
  EXPECT_EQ(show(run_sync(w->next())), "end");
  EXPECT_EQ(client->semaphore()->available(), 4u);
}

// Runs `walk->next()` on a strand of `io` and cancels it from another thread
// once the server has received `requests` requests; what the caller got is
// written to `out` ("aborted" when the cancellation won).
void next_cancelled_after(boost::asio::io_context& io, const std::shared_ptr<PageWalk>& walk,
                          const testing::TestServer& server, std::size_t requests, std::string& out) {
  // The signal isn't thread-safe, so the coroutine and the emit both run on this strand and can't
  // overlap.
  auto strand = boost::asio::make_strand(io);
  boost::asio::cancellation_signal signal;
  auto on_done = [&out](std::exception_ptr e, WalkStep step) {
    if (!e) {
      out = show(step);
      return;
    }
    try {
      // An exception_ptr can't be inspected directly; rethrowing it is the way to get at the error
      // code. Exceptions of other types pass through and come out of io.run().
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
      out = se.code() == boost::asio::error::operation_aborted ? "aborted" : se.what();
    }
  };
  // The slot is bound to the completion handler, which is where co_spawn picks it up to pass the
  // cancellation on to the coroutine.
  boost::asio::co_spawn(strand, walk->next(), boost::asio::bind_cancellation_slot(signal.slot(), on_done));
  // Waiting for the requests blocks, so it needs a thread of its own while this one runs the
  // io_context. If the step completes first, out holds its result instead of "aborted".
  std::thread canceller([&] {
    server.wait_for_requests(requests);
    boost::asio::post(strand, [&] { signal.emit(boost::asio::cancellation_type::terminal); });
  });
  io.run();
  // The thread refers to the strand, the signal and the server by reference, so it must be done
  // before this function returns.
  canceller.join();
}

TEST_F(Walk, ACancelledStepIsResumedByTheNextCallNotSentAgain) {
  // The answer is slow, so the cancellation lands while it is awaited; were
  // it to land late, the page would go to the cancelled caller instead.
  // Either way each page is sent once and none is skipped.
  server.script(kPath, {{.status = 200, .delay = std::chrono::milliseconds(300), .body = page("p1", R"("c1")").body},
                        page("p2", "null")});
  auto w = walk();
  boost::asio::io_context io;
  std::string cancelled;
  next_cancelled_after(io, w, server, 1, cancelled);

  std::vector<std::string> seen;
  // If the cancellation came too late, the cancelled call received the page, and it counts as
  // seen. The list below then comes out the same in both outcomes.
  if (cancelled != "aborted") seen.push_back(cancelled);
  for (std::string s = show(run_sync(w->next())); s != "end"; s = show(run_sync(w->next()))) seen.push_back(s);
  EXPECT_EQ(seen, (std::vector<std::string>{"page p1", "page p2"})) << "cancelled call: " << cancelled;
  // A single request without a cursor shows that the later call took over the answer already on
  // its way.
  EXPECT_EQ(targets(), (std::vector<std::string>{kFilters, with_cursor("c1")}));
  EXPECT_EQ(free_permits(), 4u);
}

TEST_F(Walk, ACallCancelledWhileWaitingForItsTurnTakesNothing) {
  server.script(kPath, {{.status = 200, .delay = std::chrono::milliseconds(200), .body = page("p1", R"("c1")").body},
                        page("p2", "null")});
  auto w = walk();
  boost::asio::io_context io;
  // The first caller holds the turn while its page is on its way.
  std::string first;
  boost::asio::co_spawn(io, w->next(), [&](std::exception_ptr e, WalkStep s) { first = e ? "threw" : show(s); });
  // The second is cancelled while it waits for the turn.
  std::string second;
  // This runs the shared io_context until both callers are done, so first is filled in as well
  // when it returns. The one request waited for is that of the first caller; the second sends none
  // while it waits.
  next_cancelled_after(io, w, server, 1, second);
  EXPECT_EQ(first, "page p1");
  EXPECT_EQ(second, "aborted");
  // p2 goes to the next caller, so the cancelled call neither used up a page nor kept the turn.
  EXPECT_EQ(show(run_sync(w->next())), "page p2");
  EXPECT_EQ(show(run_sync(w->next())), "end");
  EXPECT_EQ(targets(), (std::vector<std::string>{kFilters, with_cursor("c1")}));
}

TEST_F(Walk, ConcurrentCallsReceiveConsecutivePages) {
  server.script(kPath, {page("p1", R"("c1")"), page("p2", R"("c2")"), page("p3", "null")});
  auto w = walk();
  // Four callers on two threads: three pages and the end, each once.
  boost::asio::io_context io;
  // The vector has its full size from the start and each handler writes its own element, so the
  // two threads need no lock.
  std::vector<std::string> got(4);
  for (std::size_t i = 0; i < got.size(); ++i)
    boost::asio::co_spawn(io, w->next(), [&got, i](std::exception_ptr e, WalkStep s) { got[i] = e ? "threw" : show(s); });
  std::thread other([&] { io.run(); });
  io.run();
  other.join();
  // Which caller gets which page isn't fixed, so the results are compared sorted. The targets are
  // compared in order, since each request needs the cursor of the answer before it.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"end", "page p1", "page p2", "page p3"}));
  EXPECT_EQ(targets(), (std::vector<std::string>{kFilters, with_cursor("c1"), with_cursor("c2")}));
}

TEST_F(Walk, DroppingTheWalkDuringAStepLetsTheStepFinish) {
  server.script(kPath, {{.status = 200, .delay = std::chrono::milliseconds(100), .body = page("p1", R"("c1")").body}});
  std::weak_ptr<PageWalk> gone;
  {
    auto w = walk();
    // A weak pointer observes the walk without keeping it alive.
    gone = w;
    boost::asio::io_context io;
    std::string cancelled;
    next_cancelled_after(io, w, server, 1, cancelled);
  }
  // The running step still holds the walk; it lets go once its answer is in.
  for (int i = 0; i < 500 && !gone.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone.expired());
  // The answer named c1 as the next cursor, but the walk fetches a page only when asked, so there
  // is no second request.
  EXPECT_EQ(server.requests(kPath).size(), 1u);
  // The permit may come back slightly later than the walk is released, so it is waited for
  // separately.
  for (int i = 0; i < 500 && free_permits() != 4u; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(free_permits(), 4u);
}

}  // namespace
}  // namespace veltrane::data::v2
