// HTTPS end to end: the transport against the loopback TLS server, awaited
// and blocking, trusting the tests' own authority.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "core_tls_test_util.hpp"

namespace veltrane::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::call;
using testing::outcome;
using testing::Path;
using testing::Reply;
using testing::TlsTestServer;

class TlsPipeline : public ::testing::TestWithParam<Path> {
 protected:
  TlsTestServer server;
};

TEST_P(TlsPipeline, AWholeAnswerArrives) {
  server.script("/book", {{.headers = {{"X-Sequence", "7"}}, .body = R"({"bids":[],"asks":[]})"}});
  HttpRequest request = testing::get_request(server.url("/book?token=1"));
  request.headers = {{"X-Key", "k"}};
  ExchangeResult r = call(GetParam(), testing::tls_transport(), std::move(request));
  ASSERT_TRUE(r.has_value()) << outcome(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.get("X-Sequence"), "7");
  EXPECT_EQ(r->body, R"({"bids":[],"asks":[]})");
  EXPECT_TRUE(r->body_is_utf8);
  auto log = server.requests("/book");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "/book?token=1");
  EXPECT_EQ(log[0].header("X-Key"), "k");
  EXPECT_EQ(server.handshakes(), 1u);
}

TEST_P(TlsPipeline, AKeptAliveConnectionIsReused) {
  server.script("/ping", {{.body = "pong"}});
  auto transport = testing::tls_transport();
  for (int i = 0; i < 3; ++i) {
    ExchangeResult r = call(GetParam(), transport, testing::get_request(server.url("/ping")));
    ASSERT_TRUE(r.has_value()) << i << ": " << outcome(r);
    EXPECT_EQ(r->body, "pong");
  }
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(server.handshakes(), 1u);
  for (const auto& received : server.requests("/ping")) EXPECT_EQ(received.connection, 1u);
}

// Each new TLS connection's set-up is checked once for a record layer lost
// to a failed allocation, from a hook placed by where libcurl takes its
// share's lock and what it names there: a libcurl that takes it elsewhere
// turns the check off without a sign but this count.
TEST_P(TlsPipeline, EachNewConnectionsSetUpIsCheckedOnce) {
  server.script("/ping", {{.body = "pong"}});
  constexpr std::uint64_t kNew = 5;
  const std::uint64_t before = tls_setups_checked();
  for (std::uint64_t i = 0; i < kNew; ++i) {
    ExchangeResult r = call(GetParam(), testing::tls_transport(), testing::get_request(server.url("/ping")));
    ASSERT_TRUE(r.has_value()) << i << ": " << outcome(r);
  }
  EXPECT_EQ(tls_setups_checked() - before, kNew);
  // A kept connection is set up once, whatever the calls it serves.
  auto kept = testing::tls_transport();
  for (int i = 0; i < 3; ++i) {
    ExchangeResult r = call(GetParam(), kept, testing::get_request(server.url("/ping")));
    ASSERT_TRUE(r.has_value()) << i << ": " << outcome(r);
  }
  EXPECT_EQ(server.handshakes(), kNew + 1);
  EXPECT_EQ(tls_setups_checked() - before, kNew + 1);
}

TEST_P(TlsPipeline, AFiftyMegabyteAnswerArrivesWhole) {
  std::string body(50u << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  server.script("/large", {{.body = body}});
  ExchangeResult r = call(GetParam(), testing::tls_transport(), testing::get_request(server.url("/large")));
  ASSERT_TRUE(r.has_value()) << outcome(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(r->body.size(), body.size());
  EXPECT_TRUE(r->body == body);
}

TEST_P(TlsPipeline, AStalledHandshakeOrBodyEndsByTheCallsTimeout) {
  struct Case {
    const char* name;
    bool stall_handshake;
  };
  for (const Case c : {Case{"handshake", true}, Case{"body", false}}) {
    server.stall_handshakes(c.stall_handshake);
    server.script("/stall", {{.body = std::string(256 * 1024, 'x'), .stall_body = true}});
    const auto t0 = Clock::now();
    ExchangeResult r = call(GetParam(), testing::tls_transport(400), testing::get_request(server.url("/stall")));
    const auto took = Clock::now() - t0;
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().timed_out()) << c.name << ": " << r.error().debug();
    EXPECT_EQ(r.error().kind, c.stall_handshake ? HttpError::Kind::Request : HttpError::Kind::Body) << c.name;
    EXPECT_GE(took, 390ms) << c.name;
    EXPECT_LT(took, 3s) << c.name;
  }
  // The handshake was never answered; the body's request came through one.
  EXPECT_EQ(server.handshakes(), 1u);
  EXPECT_EQ(server.requests("/stall").size(), 1u);
}

TEST_P(TlsPipeline, AServerOutsideTheTrustedRootsIsRefused) {
  // The built-in set alone, and another authority: the handshake fails on
  // the certificate, and no request is sent. Transports that do trust the
  // server's authority went first, on the same exchange threads and the
  // same borrowed multi handles: what they trust stays theirs.
  server.script("/book", {{.body = "{}"}});
  for (int i = 0; i < 8; ++i) {
    ExchangeResult r = call(GetParam(), testing::tls_transport(), testing::get_request(server.url("/book")));
    ASSERT_TRUE(r.has_value()) << outcome(r);
  }
  const std::size_t requests = server.requests().size();
  const std::size_t handshakes = server.handshakes();
  const auto stranger = ExtraRoots::from_pem(testing::make_authority().ca_pem);
  ASSERT_TRUE(stranger);
  for (const auto& roots : {std::shared_ptr<const ExtraRoots>(), stranger}) {
    for (int i = 0; i < 8; ++i) {
      ExchangeResult r =
          call(GetParam(), testing::tls_transport(20000, roots), testing::get_request(server.url("/book")));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().curl_code, CURLE_PEER_FAILED_VERIFICATION) << r.error().debug();
    }
  }
  EXPECT_EQ(server.requests().size(), requests);
  EXPECT_EQ(server.handshakes(), handshakes);
}

// Two transports of equal settings (two client objects) each keep their own
// connection: neither is handed the other's, blocking or awaited.
TEST_P(TlsPipeline, ATransportIsNeverHandedAnothersConnection) {
  server.script("/ping", {{.body = "pong"}});
  std::shared_ptr<Transport> transports[] = {testing::tls_transport(), testing::tls_transport()};
  std::set<std::size_t> seen[2];
  for (int round = 0; round < 3; ++round) {
    for (int t = 0; t < 2; ++t) {
      const std::string target = "/ping?t=" + std::to_string(t) + "&round=" + std::to_string(round);
      ExchangeResult r = call(GetParam(), transports[t], testing::get_request(server.url(target)));
      ASSERT_TRUE(r.has_value()) << t << ": " << outcome(r);
      seen[t].insert(server.requests("/ping").back().connection);
    }
  }
  EXPECT_EQ(seen[0].size(), 1u);
  EXPECT_EQ(seen[1].size(), 1u);
  EXPECT_NE(*seen[0].begin(), *seen[1].begin());
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_EQ(server.handshakes(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Paths, TlsPipeline, ::testing::Values(Path::Awaited, Path::Blocking),
                         [](const auto& info) { return std::string(testing::path_name(info.param)); });

// Periodic blocking work: two calls at once on two threads, a pause longer
// than 2 s, and two calls at once again. Both pools the first pair left
// idle are still there for the second, with their connections: no new
// handshake on the callers' time.
TEST(TlsBlocking, KeptAliveConnectionsAreReusedAfterAnIdlePause) {
  TlsTestServer server;
  // Slow enough that the two calls of a pair are in flight together.
  server.script("/ping", {{.delay = 200ms, .body = "pong"}});
  auto transport = testing::tls_transport();
  auto pair = [&](int round) {
    ExchangeResult results[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        results[i] = call(Path::Blocking, transport, testing::get_request(server.url("/ping")));
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
      ASSERT_TRUE(r.has_value()) << "round " << round << ": " << outcome(r);
      EXPECT_EQ(r->body, "pong");
    }
  };
  pair(0);
  ASSERT_EQ(server.connections(), 2u) << "the first pair was not in flight together";
  std::this_thread::sleep_for(2500ms);
  pair(1);
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_EQ(server.handshakes(), 2u);
  for (const auto& received : server.requests("/ping")) EXPECT_LE(received.connection, 2u);
}

// Roots a client was given are shared by every handshake of its calls.
// Several first handshakes at once, each on its own thread, with roots
// nothing has used yet: OpenSSL fills a certificate's cached extensions on
// first use, and those threads must not race to fill them (the sanitizers
// watch this one).
TEST(TlsBlocking, FirstHandshakesOnManyThreadsAtOnceShareFreshRoots) {
  TlsTestServer server;
  server.script("/ping", {{.body = "pong"}});
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    auto transport = testing::tls_transport(20000, ExtraRoots::from_pem(testing::authority().ca_pem));
    ExchangeResult results[kThreads];
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        results[i] = call(Path::Blocking, transport, testing::get_request(server.url("/ping")));
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
      ASSERT_TRUE(r.has_value()) << "round " << round << ": " << outcome(r);
      EXPECT_EQ(r->body, "pong");
    }
  }
}

// An awaited call cancelled in the middle of its exchange completes at once
// with operation_aborted; its connection is dropped, and its pool serves the
// next call on a new one.
TEST(TlsPipelineCancel, ACancelInTheHandshakeOrTheBodyEndsTheCall) {
  struct Case {
    const char* name;
    bool stall_handshake;
  };
  TlsTestServer server;
  server.script("/stall", {{.body = std::string(256 * 1024, 'x'), .stall_body = true}});
  server.script("/ok", {{.body = "ok"}});
  for (const Case c : {Case{"handshake", true}, Case{"body", false}}) {
    auto transport = testing::tls_transport();
    server.stall_handshakes(c.stall_handshake);
    const std::size_t before = server.connections();
    boost::asio::io_context io;
    auto cancelled = testing::run_and_cancel(io, testing::exchange(transport, testing::get_request(server.url("/stall"))),
                                             200ms);
    EXPECT_TRUE(cancelled.completed) << c.name;
    EXPECT_TRUE(cancelled.aborted) << c.name;
    EXPECT_LT(cancelled.took, 2s) << c.name;
    EXPECT_EQ(server.connections(), before + 1) << c.name;

    server.stall_handshakes(false);
    ExchangeResult r = call(Path::Awaited, transport, testing::get_request(server.url("/ok")));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << outcome(r);
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(server.requests("/ok").back().connection, before + 2) << c.name;
  }
  EXPECT_EQ(server.requests("/stall").size(), 1u);
}

}  // namespace
}  // namespace veltrane::core
