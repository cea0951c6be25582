// Host names the module looks up itself, on a bounded pool: one lookup of a
// name and port in flight however many calls want it; a bounded number of
// lookups at once however many names never answer, while calls by address
// answer beside them; and a name's addresses used for new connections no
// longer than the module keeps them, whatever libcurl's own cache holds.
// Both ways: awaited (the exchange thread's handle) and blocking (the
// caller's own).
//
// getaddrinfo is this executable's own for names under ".pool.test"
// (own_names.hpp): it counts the lookups, holds those of names beginning
// with "held" until the test lets them go, answers those beginning with
// "slow" after 2 s, and those beginning with "moving" with an address the
// test sets; those beginning with "missing" do not exist. libcurl's own
// resolver (a proxy's name, a host that NO_PROXY exempts, were libcurl to
// look them up) asks the same getaddrinfo.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/curl_multi.hpp"
#include "core/connection_shelf.hpp"
#include "core/lookup.hpp"
#include "core/room_mark.hpp"
#include "core/threads.hpp"
#include "core/transport.hpp"
#include "core_test_server.hpp"
#include "core_dropping.hpp"
#include "core_test_util.hpp"
#include "own_names.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kZone = ".pool.test";

std::mutex g_mutex;
std::condition_variable g_changed;
std::map<std::string, int> g_lookups;  // per name
int g_running = 0;                     // lookups inside getaddrinfo now
int g_most = 0;                        // ... at the most
bool g_let_go = false;                 // held lookups answer
std::string g_moving = "127.0.0.1";

}  // namespace

// Counts each lookup of a name under kZone, holds those of names beginning
// with "held" until the test lets them go, answers those beginning with
// "slow" after 2 s, those beginning with "moving" with the address the test
// set, those beginning with "refused" with six loopback addresses where
// nothing listens before 127.0.0.1, those beginning with "dropping" with
// 127.0.0.2 and 127.0.0.3, and those beginning with "missing" as names that
// do not exist; any other under kZone with 127.0.0.1.
std::optional<std::vector<std::string>> veltrane::testing::own_addresses(const char* node) {
  const std::string name(node);
  if (!std::string_view(name).ends_with(kZone)) return std::nullopt;
  std::unique_lock lock(g_mutex);
  ++g_lookups[name];
  g_most = std::max(g_most, ++g_running);
  g_changed.notify_all();
  if (name.starts_with("held")) g_changed.wait(lock, [] { return g_let_go; });
  if (name.starts_with("slow")) g_changed.wait_for(lock, 2s, [] { return false; });
  std::vector<std::string> out{name.starts_with("moving") ? g_moving : "127.0.0.1"};
  if (name.starts_with("dropping")) out = {"127.0.0.2", "127.0.0.3"};
  // A host whose first addresses drop the handshake and whose last one
  // answers: IPv4 alone, two of each, or two IPv6 (IPv4-mapped, so that
  // the listeners on 127.0.0.2 and 127.0.0.3 drop them) before IPv4.
  if (name.starts_with("next-v4")) out = {"127.0.0.2", "127.0.0.1"};
  if (name.starts_with("next-two")) out = {"127.0.0.2", "127.0.0.3", "127.0.0.1"};
  if (name.starts_with("next-v6")) out = {"::ffff:127.0.0.2", "::ffff:127.0.0.3", "127.0.0.1"};
  if (name.starts_with("refused"))
    out = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.1"};
  if (name.starts_with("missing")) out.clear();
  --g_running;
  g_changed.notify_all();
  return out;
}

namespace veltrane::core {
namespace {

namespace asio = boost::asio;

int lookups_of(const std::string& name) {
  std::lock_guard lock(g_mutex);
  const auto it = g_lookups.find(name);
  return it == g_lookups.end() ? 0 : it->second;
}

void let_go(bool go) {
  std::lock_guard lock(g_mutex);
  g_let_go = go;
  g_changed.notify_all();
}

std::string outcome(const ExchangeResult& r) {
  return r ? "status " + std::to_string(r->status) : r.error().debug() + " (" + r.error().text() + ")";
}

asio::awaitable<ExchangeResult> exchange(std::shared_ptr<Transport> t, HttpRequest r) {
  co_return co_await t->async_exchange(std::move(r), asio::use_awaitable);
}

// A call as a blocking twin makes it: on its caller's own context.
ExchangeResult blocking(const std::shared_ptr<Transport>& t, HttpRequest r) {
  asio::io_context& io = caller_context();
  io.restart();
  std::optional<ExchangeResult> out;
  asio::co_spawn(io, exchange(t, std::move(r)), [&](std::exception_ptr, ExchangeResult v) { out = std::move(v); });
  {
    CallerScope scope;
    io.run();
  }
  return std::move(*out);
}

// `awaited` calls on one io_context of this thread and `threads` blocking
// calls, each on a thread of its own, all at once; their outcomes.
std::vector<ExchangeResult> together(const std::shared_ptr<Transport>& client, const std::vector<HttpRequest>& awaited,
                                     const std::vector<HttpRequest>& threads) {
  std::vector<ExchangeResult> out(awaited.size() + threads.size());
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < threads.size(); ++i)
    callers.emplace_back([&, i] { out[awaited.size() + i] = blocking(client, threads[i]); });
  asio::io_context io;
  for (std::size_t i = 0; i < awaited.size(); ++i)
    asio::co_spawn(io, exchange(client, awaited[i]), [&out, i](std::exception_ptr, ExchangeResult v) {
      out[i] = std::move(v);
    });
  io.run();
  for (auto& t : callers) t.join();
  return out;
}

std::shared_ptr<Transport> make_client(std::uint64_t timeout_ms, std::size_t pool_size = 10,
                                       ProxySettings proxies = {}) {
  TransportConfig config;
  config.timeout_ms = timeout_ms;
  config.pool_size = pool_size;
  config.proxies = std::move(proxies);
  auto made = Transport::create(config);
  EXPECT_TRUE(made.has_value());
  return made ? *made : nullptr;
}

HttpRequest to(const std::string& host, int port) {
  HttpRequest r;
  r.url = "http://" + host + ":" + std::to_string(port) + "/a";
  return r;
}

TEST(LookupPool, CallsToANameBeingLookedUpJoinThatLookup) {
  testing::TestServer live;
  live.script("/a", {{.body = "answer"}});
  const std::string name = "held-one" + std::string(kZone);
  let_go(false);
  const auto client = make_client(20000);
  std::thread release([] {
    {
      std::unique_lock lock(g_mutex);
      g_changed.wait(lock, [] { return g_running > 0; });
    }
    // Time for the other calls to come to the lookup; those that come
    // later find its addresses kept.
    std::this_thread::sleep_for(500ms);
    let_go(true);
  });
  const std::vector<HttpRequest> awaited(40, to(name, live.port()));
  const std::vector<HttpRequest> threads(8, to(name, live.port()));
  const std::vector<ExchangeResult> out = together(client, awaited, threads);
  release.join();
  for (const ExchangeResult& r : out) {
    ASSERT_TRUE(r.has_value()) << outcome(r);
    EXPECT_EQ(r->body, "answer");
  }
  EXPECT_EQ(lookups_of(name), 1);
}

TEST(LookupPool, NamesThatNeverAnswerHoldABoundedNumberOfLookupsAndCallsByAddressAnswerBeside) {
  testing::TestServer live;
  live.script("/a", {{.body = "answer"}});
  let_go(false);
  {
    std::lock_guard lock(g_mutex);
    g_most = 0;
  }
  const auto client = make_client(300);
  std::vector<HttpRequest> awaited, threads;
  for (int i = 0; i < 60; ++i) awaited.push_back(to("held-" + std::to_string(i) + std::string(kZone), live.port()));
  for (int i = 60; i < 66; ++i) threads.push_back(to("held-" + std::to_string(i) + std::string(kZone), live.port()));
  std::atomic<bool> over{false};
  std::atomic<int> beside_ok{0}, beside_failed{0};
  std::thread beside([&] {
    const auto healthy = make_client(5000);
    HttpRequest r;
    r.url = live.url("/a");
    while (!over.load()) {
      const ExchangeResult got = testing::run_sync(exchange(healthy, r));
      (got.has_value() ? beside_ok : beside_failed).fetch_add(1);
      std::this_thread::sleep_for(20ms);
    }
  });
  const std::vector<ExchangeResult> out = together(client, awaited, threads);
  over = true;
  beside.join();
  for (const ExchangeResult& r : out) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().timed_out()) << outcome(r);
  }
  EXPECT_GT(beside_ok.load(), 0);
  EXPECT_EQ(beside_failed.load(), 0);
  int begun = 0;
  {
    std::lock_guard lock(g_mutex);
    EXPECT_LE(g_most, static_cast<int>(kLookupThreads));
    EXPECT_GT(g_most, 1);
    for (const auto& [name, n] : g_lookups)
      if (name.starts_with("held-") && name != "held-one" + std::string(kZone)) begun += n;
  }
  // The lookups no call waits for any more are dropped before they begin:
  // once the held ones answer, none of the others starts.
  let_go(true);
  std::this_thread::sleep_for(300ms);
  std::lock_guard lock(g_mutex);
  int after = 0;
  for (const auto& [name, n] : g_lookups)
    if (name.starts_with("held-") && name != "held-one" + std::string(kZone)) after += n;
  EXPECT_EQ(after, begun);
  EXPECT_LE(after, static_cast<int>(kLookupThreads));
}

// A call that ends while it waits for its name (an awaited one cancelled, a
// blocking one at its time-out) gives its kept connection back at once: the
// next call, by address, goes on it while the lookup is still held.
TEST(LookupPool, ACallThatEndsWhileItsNameIsLookedUpGivesItsConnectionBackAtOnce) {
  for (const bool awaited : {true, false}) {
    SCOPED_TRACE(awaited ? "awaited" : "blocking");
    testing::TestServer live;
    live.script("/a", {{.body = "answer"}});
    let_go(false);
    const auto client = make_client(awaited ? 20000 : 1500, 1);
    HttpRequest by_address;
    by_address.url = live.url("/a");
    const auto call = [&](HttpRequest r) {
      return awaited ? testing::run_sync(exchange(client, std::move(r))) : blocking(client, std::move(r));
    };
    ExchangeResult first = call(by_address);
    ASSERT_TRUE(first.has_value()) << outcome(first);
    ASSERT_EQ(live.connections(), 1u);

    const HttpRequest held = to(std::string(awaited ? "held-cancel-a" : "held-cancel-b") + std::string(kZone), live.port());
    if (awaited) {
      asio::io_context io;
      const testing::CancelOutcome ended = testing::run_and_cancel(io, exchange(client, held), 300ms);
      EXPECT_TRUE(ended.completed);
      EXPECT_FALSE(ended.delivered);
      // The cancellation reaches the exchange thread after the call has
      // ended: once a task queued there behind it has run, it was taken.
      std::promise<void> behind;
      asio::post(client->executor(), [&behind] { behind.set_value(); });
      behind.get_future().wait();
    } else {
      ExchangeResult timed_out = blocking(client, held);
      ASSERT_FALSE(timed_out.has_value());
      EXPECT_TRUE(timed_out.error().timed_out()) << outcome(timed_out);
    }
    {
      std::lock_guard lock(g_mutex);
      EXPECT_GT(g_running, 0);  // its lookup is still held
    }
    ExchangeResult next = call(by_address);
    ASSERT_TRUE(next.has_value()) << outcome(next);
    EXPECT_EQ(live.connections(), 1u);  // the kept connection served it
    let_go(true);
    std::unique_lock lock(g_mutex);
    g_changed.wait(lock, [] { return g_running == 0; });
  }
}

// libcurl keeps an address handed to it for 60 s from the moment it is
// handed over; each call hands it over again. Once the module's lookup is
// older than that, libcurl's entry is dropped and the name looked up anew.
TEST(LookupPool, ANewConnectionUsesAChangedAddressOnceTheLookupIsOlderThanItIsKept) {
  testing::TestServer live;  // 127.0.0.1; nothing listens on 127.0.0.2 at its port
  live.script("/a", {{.body = "answer"}});
  for (const bool awaited : {true, false}) {
    SCOPED_TRACE(awaited ? "awaited" : "blocking");
    const std::string name = std::string(awaited ? "moving-a" : "moving-b") + std::string(kZone);
    const auto client = make_client(5000, 0);  // a new connection every call
    const auto call = [&] {
      return awaited ? testing::run_sync(exchange(client, to(name, live.port()))) : blocking(client, to(name, live.port()));
    };
    {
      std::lock_guard lock(g_mutex);
      g_moving = "127.0.0.1";
    }
    ExchangeResult first = call();
    ASSERT_TRUE(first.has_value()) << outcome(first);
    {
      std::lock_guard lock(g_mutex);
      g_moving = "127.0.0.2";
    }
    ExchangeResult kept = call();  // the address looked up is still used
    ASSERT_TRUE(kept.has_value()) << outcome(kept);
    EXPECT_EQ(lookups_of(name), 1);
    advance_lookup_clock(std::chrono::seconds(kLookupCacheSeconds));
    ExchangeResult moved = call();  // looked up anew: the new address refuses
    EXPECT_FALSE(moved.has_value()) << outcome(moved);
    EXPECT_EQ(lookups_of(name), 2);
  }
}

// A call's time-out ends it whatever libcurl's timers hold: libcurl keeps
// a transfer's timers in one list (its time-out, the 200 ms before it
// tries another address, each address's share of the connect limit) and
// drops one that falls within a millisecond after another as past. To a
// name whose two addresses drop the handshake, calls with time-outs next
// to those timers end at their time-out, both ways, as libcurl's own
// time-out would end them.
TEST(LookupPool, CallsEndByTheirTimeOutNextToLibcurlsOwnTimers) {
  testing::Dropping first("127.0.0.2", 0);
  ASSERT_TRUE(first.full());
  testing::Dropping second("127.0.0.3", first.port());
  ASSERT_TRUE(second.full());
  const std::string name = "dropping" + std::string(kZone);
  for (const bool awaited : {true, false}) {
    for (const std::uint64_t timeout_ms : {199, 200, 201, 202, 399, 400, 401, 402}) {
      SCOPED_TRACE(std::string(awaited ? "awaited " : "blocking ") + std::to_string(timeout_ms));
      const auto client = make_client(timeout_ms);
      const auto start = std::chrono::steady_clock::now();
      const ExchangeResult r = awaited ? testing::run_sync(exchange(client, to(name, first.port())))
                                       : blocking(client, to(name, first.port()));
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().timed_out()) << outcome(r);
      // In libcurl's words for a connect that ran out of time ("Connection
      // timed out after N milliseconds", or "Connection timeout after N ms"
      // when libcurl's own time-out ended it while it tried two addresses).
      EXPECT_TRUE(r.error().detail.starts_with("Connection time")) << outcome(r);
      // libcurl's own time-out, when it keeps it, may end a call a moment
      // early by its own clock.
      EXPECT_GE(took, std::chrono::milliseconds(timeout_ms) - 5ms) << outcome(r);
      EXPECT_LT(took, std::chrono::milliseconds(timeout_ms) + 300ms);
    }
  }
}

// A host whose first addresses drop the handshake and whose last one
// answers: the next address is tried 250 ms after the last began, the two
// families interleaved, so the live one's turn comes at 250 ms (IPv4 after
// one dropping IPv4 address, or after one dropping IPv6 address: the
// families interleave) or at 500 ms (after two dropping IPv4 addresses).
// Every call whose time-out leaves time for the answer after that turn
// answers, whatever other timers of its own or of other calls fall beside
// it, on libcurl 7.88 and 8.14 alike, both ways.
TEST(LookupPool, EveryAddressIsTriedOnTimeWhateverLibcurlsTimersMeet) {
  testing::TestServer live;  // 127.0.0.1
  live.script("/a", {{.body = "answer"}});
  testing::Dropping second("127.0.0.2", live.port());
  ASSERT_TRUE(second.full());
  testing::Dropping third("127.0.0.3", live.port());
  ASSERT_TRUE(third.full());
  constexpr int kEach = 4;
  for (const auto& [layout, turn_ms] : {std::pair{"next-v4", 250}, {"next-two", 500}, {"next-v6", 250}}) {
    // Time-outs from 50 ms after the live address's turn, and about the
    // next turn (where a step to an address no longer left would fall).
    std::vector<std::uint64_t> timeouts;
    for (std::uint64_t ms = turn_ms + 50; ms <= turn_ms + 65; ++ms) timeouts.push_back(ms);
    for (std::uint64_t ms = turn_ms + 245; ms <= turn_ms + 260; ++ms) timeouts.push_back(ms);
    const std::string name = layout + std::string(kZone);
    for (const bool awaited : {true, false}) {
      SCOPED_TRACE(std::string(layout) + (awaited ? " awaited" : " blocking"));
      // A client per call: each makes a connection of its own.
      std::vector<std::pair<std::uint64_t, std::shared_ptr<Transport>>> calls;
      for (const std::uint64_t ms : timeouts)
        for (int i = 0; i < kEach; ++i) calls.emplace_back(ms, make_client(ms));
      std::vector<ExchangeResult> out(calls.size());
      // A few calls at a time (blocking: each on a thread of its own): the
      // live address must answer many at once within a few tens of
      // milliseconds of its turn, on a busy machine too.
      constexpr std::size_t kAtOnce = 16;
      for (std::size_t from = 0; from < calls.size(); from += kAtOnce) {
        const std::size_t to_end = std::min(calls.size(), from + kAtOnce);
        if (awaited) {
          asio::io_context io;
          for (std::size_t i = from; i < to_end; ++i)
            asio::co_spawn(io, exchange(calls[i].second, to(name, live.port())),
                           [&out, i](std::exception_ptr, ExchangeResult v) { out[i] = std::move(v); });
          io.run();
        } else {
          std::vector<std::thread> threads;
          for (std::size_t i = from; i < to_end; ++i)
            threads.emplace_back([&, i] { out[i] = blocking(calls[i].second, to(name, live.port())); });
          for (auto& t : threads) t.join();
        }
      }
      for (std::size_t i = 0; i < calls.size(); ++i)
        EXPECT_TRUE(out[i].has_value() && out[i]->body == "answer")
            << "timeout_ms " << calls[i].first << ": " << outcome(out[i]);
    }
  }
}

// The module ends each call in libcurl at its own time-out, whatever
// libcurl's timers hold: expire() ends those whose time-out has run out,
// in libcurl's words for the phase each is in, reads an answer that came
// before its time-out as the answer, and leaves the calls whose time-out
// is still to come, telling the first of theirs.
TEST(LookupPool, ExpireEndsTheCallsWhoseTimeOutRanOutInTheWordsOfTheirPhase) {
  testing::TestServer live;
  live.script("/silent", {{.delay = 60s}});
  live.script("/held", {{.body = "0123456789", .hold_body = true}});
  live.script("/stalled", {{.body = "0123456789", .stall_body = true}});
  live.script("/done", {{.body = "answer"}});
  live.script("/warm", {{.body = "warm"}});
  testing::Dropping dropping("127.0.0.2", 0);
  ASSERT_TRUE(dropping.full());
  asio::io_context io;
  CurlMulti multi;
  ASSERT_TRUE(multi.open());
  struct Call {
    std::string url;
    std::uint64_t timeout_ms;
    std::string expected;  // the start of the detail, or the answer's body
    std::optional<ExchangeResult> got;
    std::shared_ptr<Transfer> t;
  };
  const std::string base = "http://127.0.0.1:" + std::to_string(live.port());
  std::vector<Call> calls;
  calls.push_back({"http://127.0.0.2:" + std::to_string(dropping.port()) + "/a", 1000, "Connection timed out after "});
  calls.push_back({base + "/silent", 1000, "Operation timed out after "});
  calls.push_back({base + "/held", 1000, "Operation timed out after "});
  calls.push_back({base + "/stalled", 1000, "Operation timed out after "});
  calls.push_back({base + "/done", 1000, "answer"});
  calls.push_back({base + "/silent", 120000, ""});  // its time-out is still to come
  // The call that answers goes on a connection made before (a new one is
  // made by the module once what the handle finished is read, which would
  // read its answer too): a call to "/warm" leaves it kept.
  const auto done_lender = std::make_shared<ConnectionLender>(1);
  {
    auto config = std::make_shared<TransportConfig>();
    HttpRequest r;
    r.url = base + "/warm";
    std::optional<ExchangeResult> warm;
    auto t = std::make_shared<Transfer>(r, config, done_lender,
                                        ExchangeHandler([&warm](boost::system::error_code, ExchangeResult v) {
                                          warm = std::move(v);
                                        }),
                                        io.get_executor());
    ASSERT_FALSE(t->borrow_connection().has_value());
    multi.start(t);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while ((!multi.empty() || multi.connecting(*t)) && std::chrono::steady_clock::now() < until) {
      int running = 0;
      curl_multi_perform(multi.handle(), &running);
      multi.drain();
      multi.check_connects(std::chrono::steady_clock::now());
      curl_multi_poll(multi.handle(), nullptr, 0, 20, nullptr);
    }
    io.run();
    io.restart();
    ASSERT_TRUE(warm.has_value() && warm->has_value());
  }
  for (Call& c : calls) {
    auto config = std::make_shared<TransportConfig>();
    config->timeout_ms = c.timeout_ms;
    HttpRequest r;
    r.url = c.url;
    c.t = std::make_shared<Transfer>(r, config,
                                     c.url.ends_with("/done") ? done_lender : std::make_shared<ConnectionLender>(1),
                                     ExchangeHandler([&c](boost::system::error_code, ExchangeResult v) {
                                       c.got = std::move(v);
                                     }),
                                     io.get_executor());
    ASSERT_FALSE(c.t->borrow_connection().has_value());
    if (!c.url.ends_with("/done")) multi.start(c.t);
  }
  // The connections the module makes for the others (what the handle
  // finished is read meanwhile: none of them ends before its time-out);
  // then the call that answers, on its kept connection.
  {
    const auto until = std::chrono::steady_clock::now() + 10s;
    // The dropping address's connect under way, every other request sent.
    const auto connected = [&] {
      for (const Call& c : calls) {
        if (c.url.ends_with("/done")) continue;
        if (c.url.ends_with("/a")) {
          if (!multi.connecting(*c.t)) return false;
          continue;
        }
        long sent = 0;
        if (!multi.holds(*c.t) || curl_easy_getinfo(c.t->easy(), CURLINFO_REQUEST_SIZE, &sent) != CURLE_OK || sent == 0)
          return false;
      }
      return true;
    };
    do {
      int running = 0;
      curl_multi_perform(multi.handle(), &running);
      multi.drain();
      multi.check_connects(std::chrono::steady_clock::now());
      curl_multi_poll(multi.handle(), nullptr, 0, 20, nullptr);
    } while (!connected() && std::chrono::steady_clock::now() < until);
  }
  for (Call& c : calls)
    if (c.url.ends_with("/done")) multi.start(c.t);
  // Each into its phase: the request sent (or, for the dropping address,
  // the connect under way), the head come where one is sent, the whole
  // answer come for the one that answers; nothing read from the handle.
  const auto phase_reached = [&] {
    for (const Call& c : calls) {
      CURL* e = c.t->easy();
      long status = 0, sent = 0;
      curl_off_t got = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      curl_easy_getinfo(e, CURLINFO_REQUEST_SIZE, &sent);
      curl_easy_getinfo(e, CURLINFO_SIZE_DOWNLOAD_T, &got);
      if (c.url.ends_with("/held") && status != 200) return false;
      if (c.url.ends_with("/stalled") && got < 5) return false;
      if (c.url.ends_with("/done") && got < 6) return false;
      if (c.url.ends_with("/silent") && sent == 0) return false;
    }
    return true;
  };
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!phase_reached() && std::chrono::steady_clock::now() < until) {
    int running = 0;
    curl_multi_perform(multi.handle(), &running);
    curl_multi_poll(multi.handle(), nullptr, 0, 20, nullptr);
  }
  ASSERT_TRUE(phase_reached());
  int running = 0;
  curl_multi_perform(multi.handle(), &running);  // the last answer's end, read by expire alone
  // Past the short time-outs, before the long one.
  const auto first_left = multi.expire(std::chrono::steady_clock::now() + 60s);
  io.run();
  ASSERT_TRUE(first_left.has_value());
  EXPECT_EQ(*first_left, *calls.back().t->deadline());
  for (const Call& c : calls) {
    SCOPED_TRACE(c.url);
    if (c.expected.empty()) {
      EXPECT_FALSE(c.got.has_value());
      EXPECT_TRUE(multi.holds(*c.t));
    } else if (c.expected == "answer") {
      ASSERT_TRUE(c.got.has_value() && c.got->has_value()) << (c.got ? outcome(*c.got) : "no outcome");
      EXPECT_EQ((*c.got)->body, "answer");
    } else {
      ASSERT_TRUE(c.got.has_value() && !c.got->has_value()) << (c.got ? outcome(*c.got) : "no outcome");
      EXPECT_TRUE(c.got->error().timed_out()) << outcome(*c.got);
      EXPECT_TRUE(c.got->error().detail.starts_with(c.expected)) << outcome(*c.got);
      if (c.url.ends_with("/held")) EXPECT_NE(c.got->error().detail.find("with 0 out of 10 bytes"), std::string::npos);
      if (c.url.ends_with("/stalled")) EXPECT_NE(c.got->error().detail.find("with 5 out of 10 bytes"), std::string::npos);
    }
  }
  EXPECT_EQ(multi.expire(std::chrono::steady_clock::now()), calls.back().t->deadline());  // nothing more ran out
  for (auto& c : calls)
    if (multi.holds(*c.t)) multi.end(*c.t, CURLE_ABORTED_BY_CALLBACK);
  io.run();
}

// A host whose first addresses refuse: each call moves to the next address
// as soon as one refuses, the blocking one (which polls libcurl on its own
// thread) as the awaited one does, whatever its time-out.
TEST(LookupPool, ACallPassesRefusedAddressesAtOnceBothWays) {
  testing::TestServer live;  // 127.0.0.1; nothing listens on 127.0.0.2-7 at its port
  live.script("/a", {{.body = "answer"}});
  for (const std::uint64_t timeout_ms : {3000, 6000, 30000}) {
    SCOPED_TRACE(timeout_ms);
    const std::string name = "refused-" + std::to_string(timeout_ms) + std::string(kZone);
    const auto client = make_client(timeout_ms, 0);  // a new connection every call
    const auto timed = [&](bool awaited) {
      const auto start = std::chrono::steady_clock::now();
      ExchangeResult r = awaited ? testing::run_sync(exchange(client, to(name, live.port())))
                                 : blocking(client, to(name, live.port()));
      EXPECT_TRUE(r.has_value()) << outcome(r);
      return std::chrono::steady_clock::now() - start;
    };
    (void)timed(true);  // looks the name up: the calls below find it kept
    const auto awaited = timed(true);
    const auto blocked = timed(false);
    EXPECT_LT(blocked, awaited + 500ms) << std::chrono::duration<double>(blocked).count() << " s blocking, "
                                        << std::chrono::duration<double>(awaited).count() << " s awaited";
  }
}

// A later attempt of a call (after its lookup, a resend on a fresh
// connection, a retry once room is made) hands libcurl the addresses it
// found only while they are fresh: once older than the module keeps them,
// the attempt stops for the name to be looked up anew.
TEST(LookupPool, ALaterAttemptLooksTheNameUpAgainOnceItsAddressesAged) {
  testing::TestServer live;
  live.script("/a", {{.body = "answer"}});
  for (const bool aged : {false, true}) {
    SCOPED_TRACE(aged ? "aged" : "fresh");
    const std::string name = std::string(aged ? "aging-b" : "aging-a") + std::string(kZone);
    asio::io_context io;
    std::optional<ExchangeResult> got;
    auto config = std::make_shared<TransportConfig>();
    config->timeout_ms = 5000;
    auto t = std::make_shared<Transfer>(to(name, live.port()), config, std::make_shared<ConnectionLender>(1),
                                        ExchangeHandler([&](boost::system::error_code, ExchangeResult r) {
                                          got = std::move(r);
                                        }),
                                        io.get_executor());
    ASSERT_FALSE(t->borrow_connection().has_value());
    CurlMulti multi;
    ASSERT_TRUE(multi.open());
    // Steps the handle, and the connects the module makes beside it, until
    // `done` (or 5 s).
    const auto drive = [&](auto done) {
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (!done() && std::chrono::steady_clock::now() < until) {
        int running = 0;
        curl_multi_perform(multi.handle(), &running);
        multi.drain();
        multi.check_connects(std::chrono::steady_clock::now());
        if (!done()) curl_multi_poll(multi.handle(), nullptr, 0, 20, nullptr);
      }
      return done();
    };
    multi.start(t);
    ASSERT_TRUE(drive([&] { return multi.wants_lookup(); }));  // never looked up: the attempt stops for it
    ASSERT_EQ(multi.take_wanting_lookup().size(), 1u);
    std::promise<LookupResult> found;
    std::move_only_function<void(LookupResult)> done = [&found](LookupResult r) { found.set_value(std::move(r)); };
    ASSERT_EQ(start_lookup(name, live.port(), done), 0);
    const LookupResult result = found.get_future().get();
    ASSERT_TRUE(result.found);
    EXPECT_EQ(lookups_of(name), 1);

    if (aged) advance_lookup_clock(std::chrono::seconds(kLookupCacheSeconds));
    multi.looked_up(t, result, room_mark());
    if (aged) {
      // Its addresses are past their age: libcurl is not handed them, and
      // the attempt stops for a new lookup.
      EXPECT_TRUE(drive([&] { return multi.wants_lookup(); }));
      for (auto& waiting : multi.take_wanting_lookup()) multi.finish(*waiting, {});
    } else {
      EXPECT_TRUE(drive([&] { return multi.empty() && !multi.connecting(*t); }));
      io.run();
      ASSERT_TRUE(got.has_value());
      ASSERT_TRUE(got->has_value()) << outcome(*got);
      EXPECT_EQ((*got)->body, "answer");
    }
  }
}

// Names libcurl would look up on a thread of its own (a proxy's, or a host
// that NO_PROXY exempts while a proxy is set), whose removal from its multi
// handle waits for that thread: the module looks them up instead, so that a
// name server that never answers, or answers late, holds neither the call
// past its time-out nor the thread that ends it. A call whose time-out is
// 300 ms ends by 0.4 s, both ways, and awaited calls of other clients on
// the same exchange thread end by their own time-outs meanwhile.
TEST(LookupPool, AProxysNameOrAnExemptHostThatDoesNotAnswerHoldsNeitherItsCallNorTheExchangeThread) {
  using Clock = std::chrono::steady_clock;
  testing::TestServer live;  // answers the other clients' calls long after their time-outs
  live.script("/late", {{.delay = 5s, .body = "late"}});
  const std::string port = std::to_string(live.port());
  struct Case {
    std::string what;
    std::string proxy, no_proxy, host;  // the call's proxy, NO_PROXY and URL host
    std::string name;                   // the name that does not answer in time
  };
  for (const bool awaited : {true, false}) {
    const std::string way = awaited ? "-a" : "-b";
    const std::string held_proxy = "held-proxy" + way + std::string(kZone);
    const std::string slow_proxy = "slow-proxy" + way + std::string(kZone);
    const std::string exempt = "held-exempt" + way + std::string(kZone);
    const std::string exempt_local = "held-exempt-local" + way + std::string(kZone);
    const std::string target = "target" + std::string(kZone);
    const std::vector<Case> cases = {
        {"a proxy's name never answers", "http://" + held_proxy + ":3128", "", target, held_proxy},
        {"a proxy's name answers after 2 s", "http://" + slow_proxy + ":3128", "", target, slow_proxy},
        {"an exempt host never answers, the proxy an address", "http://127.0.0.1:" + port, exempt, exempt, exempt},
        {"an exempt host never answers, the proxy localhost", "localhost:" + port, "localhost," + exempt_local,
         exempt_local, exempt_local},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(awaited ? "awaited: " : "blocking: ") + c.what);
      let_go(false);
      // Held names are let go once the case is over (or after 3 s, should
      // the calls wait for them).
      std::promise<void> over;
      std::thread letting_go([done = over.get_future()] {
        done.wait_for(3s);
        let_go(true);
      });
      const auto client = make_client(300, 10, ProxySettings{.http = c.proxy, .https = c.proxy, .no_proxy = c.no_proxy});
      // Four clients tied to the same exchange thread, no proxy.
      std::vector<std::shared_ptr<Transport>> others;
      while (others.size() < 4) {
        auto other = make_client(500);
        if (other->executor() == client->executor()) others.push_back(std::move(other));
      }
      HttpRequest proxied;
      proxied.url = "http://" + c.host + ":" + port + "/a";
      HttpRequest late;
      late.url = live.url("/late");

      const auto start = Clock::now();
      std::optional<ExchangeResult> got;
      Clock::duration took{};
      std::vector<std::pair<std::optional<ExchangeResult>, Clock::duration>> beside(others.size());
      std::thread caller;
      asio::io_context io;
      if (awaited) {
        asio::co_spawn(io, exchange(client, proxied), [&](std::exception_ptr, ExchangeResult v) {
          took = Clock::now() - start;
          got = std::move(v);
        });
      } else {
        caller = std::thread([&] {
          ExchangeResult v = blocking(client, proxied);
          took = Clock::now() - start;
          got = std::move(v);
        });
      }
      for (std::size_t i = 0; i < others.size(); ++i)
        asio::co_spawn(io, exchange(others[i], late), [&, i](std::exception_ptr, ExchangeResult v) {
          beside[i] = {std::move(v), Clock::now() - start};
        });
      io.run();
      if (caller.joinable()) caller.join();
      over.set_value();
      letting_go.join();

      ASSERT_TRUE(got.has_value());
      ASSERT_FALSE(got->has_value());
      EXPECT_TRUE(got->error().timed_out()) << outcome(*got);
      EXPECT_NE(got->error().detail.find(c.name), std::string::npos) << outcome(*got);  // the name it waited for
      EXPECT_LT(took, 400ms) << std::chrono::duration<double>(took).count() << " s";
      for (const auto& [r, when] : beside) {
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->has_value());
        EXPECT_GE(when, 495ms) << std::chrono::duration<double>(when).count() << " s";
        EXPECT_LT(when, 600ms) << std::chrono::duration<double>(when).count() << " s";
      }
    }
  }
  // The held lookups are over before the next test holds names again.
  std::unique_lock lock(g_mutex);
  g_changed.wait(lock, [] { return g_running == 0; });
}

// A proxy known by name: the module looks it up, once while it keeps its
// addresses, and each call goes through that proxy (which is sent the
// URL in full), the URL's host looked up by no one. A host that NO_PROXY
// exempts is looked up by the module too, and the call goes to it
// directly: the proxy's name is then looked up by no one. A proxy whose
// name does not exist fails the call as libcurl's own lookup would.
TEST(LookupPool, AProxysNameAndAnExemptHostAreLookedUpByTheModule) {
  testing::TestServer server;  // the proxy, and the exempt host
  const std::string port = std::to_string(server.port());
  const std::string target = "http://target-via" + std::string(kZone) + "/a";
  server.script(target, {{.body = "through the proxy"}});
  server.script("/a", {{.body = "directly"}});
  const std::string proxy = "proxy-named" + std::string(kZone);
  const std::string unused = "held-unused-proxy" + std::string(kZone);
  const std::string exempt = "exempt-named" + std::string(kZone);
  const std::string missing = "missing-proxy" + std::string(kZone);
  let_go(false);
  // A new connection for every call: each has a name to look up.
  const auto through = make_client(5000, 0, ProxySettings{.http = "http://" + proxy + ":" + port});
  const auto direct = make_client(5000, 0, ProxySettings{.http = "http://" + unused + ":3128", .no_proxy = exempt});
  const auto nowhere = make_client(5000, 0, ProxySettings{.http = "http://" + missing + ":3128"});
  for (const bool awaited : {true, false}) {
    SCOPED_TRACE(awaited ? "awaited" : "blocking");
    const auto call = [&](const std::shared_ptr<Transport>& client, const std::string& url) {
      HttpRequest r;
      r.url = url;
      return awaited ? testing::run_sync(exchange(client, std::move(r))) : blocking(client, std::move(r));
    };
    const ExchangeResult via = call(through, target);
    ASSERT_TRUE(via.has_value()) << outcome(via);
    EXPECT_EQ(via->body, "through the proxy");
    const ExchangeResult straight = call(direct, "http://" + exempt + ":" + port + "/a");
    ASSERT_TRUE(straight.has_value()) << outcome(straight);
    EXPECT_EQ(straight->body, "directly");
    const ExchangeResult failed = call(nowhere, target);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().curl_code, CURLE_COULDNT_RESOLVE_PROXY) << outcome(failed);
    EXPECT_EQ(failed.error().detail, "Could not resolve proxy: " + missing) << outcome(failed);
    EXPECT_EQ(failed.error().text(), "error sending request for url (" + target + ")");
  }
  EXPECT_EQ(server.requests(target).size(), 2u);
  EXPECT_EQ(lookups_of(proxy), 1);
  EXPECT_TRUE(cached_lookup(proxy, server.port()).has_value());  // the module's own lookup
  EXPECT_EQ(lookups_of("target-via" + std::string(kZone)), 0);
  EXPECT_EQ(lookups_of(exempt), 1);
  EXPECT_TRUE(cached_lookup(exempt, server.port()).has_value());
  EXPECT_EQ(lookups_of(unused), 0);
  EXPECT_EQ(lookups_of(missing), 2);  // a name that does not exist is not kept
  let_go(true);
}

}  // namespace
}  // namespace veltrane::core
